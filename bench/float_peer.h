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

// The state is held in locals over the loop (as a compiler keeps it when
// it can tell that `out` is not the state), so that both builds compare
// code, not what each can prove about aliasing.
[[maybe_unused]] void processFloatPeer(FloatPeerState& peer, const float* in, float* out, int32_t frames) {
  const FloatSection c0 = peer.sections[0];
  const FloatSection c1 = peer.sections[1];
  for (int ch = 0; ch < 2; ++ch) {
    float a1 = peer.w[ch][0][0], a2 = peer.w[ch][0][1];
    float b1 = peer.w[ch][1][0], b2 = peer.w[ch][1][1];
    for (int32_t f = 0; f < frames; ++f) {
      const float x = in[2 * f + ch];
      const float wa = x + c0.negA1 * a1 + c0.negA2 * a2;
      const float ya = c0.b0 * wa + c0.b1 * a1 + c0.b2 * a2;
      a2 = a1;
      a1 = wa;
      const float wb = ya + c1.negA1 * b1 + c1.negA2 * b2;
      out[2 * f + ch] = c1.b0 * wb + c1.b1 * b1 + c1.b2 * b2;
      b2 = b1;
      b1 = wb;
    }
    peer.w[ch][0][0] = a1;
    peer.w[ch][0][1] = a2;
    peer.w[ch][1][0] = b1;
    peer.w[ch][1][1] = b2;
  }
}

}  // namespace

}  // namespace velcvx::bench
