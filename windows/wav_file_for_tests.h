// Stereo 32-bit float WAV files for the Windows end-to-end test, which has
// no audio file library: writes the plain form (format tag 3) and reads any
// RIFF WAVE file whose format is 32-bit float (tag 3, or 0xFFFE with the
// float subformat), skipping chunks it does not know.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velcvx::windows_test {

struct FloatWav {
  uint32_t sampleRate = 0;
  uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
};

namespace wav_detail {

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
inline uint32_t get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const uint8_t* p) { return get16(p) | (get16(p + 2) << 16); }

}  // namespace wav_detail

inline bool writeFloatWav(const std::string& path, const FloatWav& wav) {
  using namespace wav_detail;
  const uint32_t dataBytes = static_cast<uint32_t>(wav.samples.size() * 4);
  std::vector<uint8_t> out;
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put32(out, 4 + (8 + 16) + (8 + dataBytes));
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, 3);  // IEEE float
  put16(out, wav.channels);
  put32(out, wav.sampleRate);
  put32(out, wav.sampleRate * wav.channels * 4u);
  put16(out, wav.channels * 4u);
  put16(out, 32);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, dataBytes);
  const size_t header = out.size();
  out.resize(header + dataBytes);
  if (dataBytes != 0) std::memcpy(out.data() + header, wav.samples.data(), dataBytes);  // little-endian
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

// False with `problem` set when the file is missing or not such a file.
inline bool readFloatWav(const std::string& path, FloatWav& wav, std::string& problem) {
  using namespace wav_detail;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problem = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    problem = path + " is not a RIFF WAVE file";
    return false;
  }
  bool haveFormat = false;
  bool haveData = false;
  for (size_t pos = 12; pos + 8 <= bytes.size();) {
    const uint8_t* chunk = bytes.data() + pos;
    const uint32_t size = get32(chunk + 4);
    if (size > bytes.size() - pos - 8) {
      problem = path + ": a chunk runs past the end of the file";
      return false;
    }
    const uint8_t* body = chunk + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      uint32_t tag = get16(body);
      if (tag == 0xFFFE && size >= 40) tag = get16(body + 24);  // the subformat's tag
      if (tag != 3 || get16(body + 14) != 32) {
        problem = path + " is not 32-bit float";
        return false;
      }
      wav.channels = static_cast<uint16_t>(get16(body + 2));
      wav.sampleRate = get32(body + 4);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      wav.samples.resize(size / 4);
      if (!wav.samples.empty()) std::memcpy(wav.samples.data(), body, wav.samples.size() * 4);
      haveData = true;
    }
    pos += 8 + size + (size & 1u);
  }
  if (!haveFormat || !haveData) {
    problem = path + " has no format or no data chunk";
    return false;
  }
  return true;
}

}  // namespace velcvx::windows_test
