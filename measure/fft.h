// Real-to-complex FFTs through FFTW (double precision): the one place the
// measurement code meets the library. Not thread-safe: FFTW's planner is
// shared by the process, so plans are made on one thread (the command's).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace velcvx::measure {

// Forward and inverse transforms of one size. forward() takes `size` real
// values (shorter input is zero-padded) and gives size/2+1 bins; inverse()
// takes size/2+1 bins and gives `size` values, scaled by 1/size so that
// inverse(forward(x)) == x.
class RealFft {
 public:
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }

  std::vector<std::complex<double>> forward(std::span<const double> input);
  std::vector<double> inverse(std::span<const std::complex<double>> spectrum);

 private:
  std::size_t size_;
  double* real_;
  void* complex_;  // fftw_complex[bins()]
  void* forwardPlan_;
  void* inversePlan_;
};

// The smallest power of two at or above `n` (at least 2).
std::size_t fftSizeFor(std::size_t n);

}  // namespace velcvx::measure
