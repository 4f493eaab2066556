/*
 * Wraps one pair of work buffers and two FFTW plans bound to them. Each transform copies its input
 * in, executes a plan and copies the result out into a new vector. Both directions share the
 * buffers, so a call overwrites what the last one left there.
 */
#include "measure/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <new>

namespace velcvx::measure {

RealFft::RealFft(std::size_t size) : size_(std::max<std::size_t>(size, 2)) {
  real_ = static_cast<double*>(fftw_malloc(sizeof(double) * size_));
  complex_ = fftw_malloc(sizeof(fftw_complex) * bins());
  if (real_ == nullptr || complex_ == nullptr) {
    // No destructor runs when a constructor throws, so whichever buffer was obtained is released
    // here.
    fftw_free(real_);
    fftw_free(complex_);
    throw std::bad_alloc();
  }
  auto* c = static_cast<fftw_complex*>(complex_);
  const int n = static_cast<int>(size_);
  // FFTW_ESTIMATE: planning costs nothing and leaves the buffers alone; the
  // transforms here run a few times per command.
  forwardPlan_ = fftw_plan_dft_r2c_1d(n, real_, c, FFTW_ESTIMATE);
  inversePlan_ = fftw_plan_dft_c2r_1d(n, c, real_, FFTW_ESTIMATE);
}

RealFft::~RealFft() {
  fftw_destroy_plan(static_cast<fftw_plan>(forwardPlan_));
  fftw_destroy_plan(static_cast<fftw_plan>(inversePlan_));
  fftw_free(real_);
  fftw_free(complex_);
}

std::vector<std::complex<double>> RealFft::forward(std::span<const double> input) {
  const std::size_t n = std::min(input.size(), size_);
  std::copy_n(input.begin(), n, real_);
  // Clears what an earlier call left beyond a short input; input longer than size_ has been cut.
  std::fill(real_ + n, real_ + size_, 0.0);
  fftw_execute(static_cast<fftw_plan>(forwardPlan_));
  const auto* c = static_cast<const fftw_complex*>(complex_);
  std::vector<std::complex<double>> out(bins());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = {c[k][0], c[k][1]};
  return out;
}

std::vector<double> RealFft::inverse(std::span<const std::complex<double>> spectrum) {
  auto* c = static_cast<fftw_complex*>(complex_);
  for (std::size_t k = 0; k < bins(); ++k) {
    const std::complex<double> v = k < spectrum.size() ? spectrum[k] : std::complex<double>{};
    c[k][0] = v.real();
    c[k][1] = v.imag();
  }
  // A c2r transform overwrites its input; it is filled anew each call.
  fftw_execute(static_cast<fftw_plan>(inversePlan_));
  std::vector<double> out(real_, real_ + size_);
  // FFTW scales neither direction, so a round trip multiplies by size_; the whole correction is
  // made here.
  const double scale = 1.0 / static_cast<double>(size_);
  for (double& v : out) v *= scale;
  return out;
}

// Doubles from 2: 1000 gives 1024, 1024 stays, 0 gives 2.
std::size_t fftSizeFor(std::size_t n) {
  std::size_t size = 2;
  while (size < n) size *= 2;
  return size;
}

}  // namespace velcvx::measure
