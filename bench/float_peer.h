// The float peer of engine_bench: the engine's two peaking sections per
// channel (its Q28 values as floats), direct form II in single precision,
// float in and float out, written the straightforward way. engine_bench
// builds it twice: with the project's flags, and in float_peer_native.cpp
// with -O3 -march=native (the best the compiler makes of it on this CPU).
// The loop has internal linkage, so that each build keeps its own code.
#pragma once

#include <cstdint>

namespace velcvx::bench {

struct FloatSection {
  float b0, b1, b2, negA1, negA2;
};

// The sections and the state of both channels.
struct FloatPeerState {
  FloatSection sections[2];
  float w[2][2][2] = {};  // [channel][section]: w1, w2
};

// The float peer built with -O3 -march=native (float_peer_native.cpp).
void processFloatPeerNative(FloatPeerState& peer, const float* in, float* out, int32_t frames);

namespace {

[[maybe_unused]] void processFloatPeer(FloatPeerState& peer, const float* in, float* out, int32_t frames) {
  for (int ch = 0; ch < 2; ++ch) {
    for (int32_t f = 0; f < frames; ++f) {
      float v = in[2 * f + ch];
      for (int j = 0; j < 2; ++j) {
        const FloatSection& c = peer.sections[j];
        float* s = peer.w[ch][j];
        const float w = v + c.negA1 * s[0] + c.negA2 * s[1];
        v = c.b0 * w + c.b1 * s[0] + c.b2 * s[1];
        s[1] = s[0];
        s[0] = w;
      }
      out[2 * f + ch] = v;
    }
  }
}

}  // namespace

}  // namespace velcvx::bench
