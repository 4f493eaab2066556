// The tests' view of an engine's state: what the front door keeps private
// (the configuration in force, the stages) and the engine over stand-in
// stages. Tests, fuzzers and benchmarks only; product code uses the
// interface in engine/processing_engine.h.
#pragma once

#include <cstdint>

#include "engine/core/engine_config.h"
#include "engine/processing_engine.h"
#include "engine/processing_engine_impl.h"  // the members, for engines over stand-in stages

namespace velcvx::testing_support {

struct EnginePeer {
  template <class L, class E>
  static const EngineConfig& configInForce(const BasicProcessingEngine<L, E>& engine) {
    return engine.configInForce_;
  }
  template <class L, class E>
  static int32_t previousLevelerEnabled(const BasicProcessingEngine<L, E>& engine) {
    return engine.previousEnabled_.leveler;
  }
  template <class L, class E>
  static int32_t previousEqualiserEnabled(const BasicProcessingEngine<L, E>& engine) {
    return engine.previousEnabled_.equaliser;
  }
  template <class L, class E>
  static L& leveler(BasicProcessingEngine<L, E>& engine) {
    return engine.leveler_;
  }
  template <class L, class E>
  static E& equaliser(BasicProcessingEngine<L, E>& engine) {
    return engine.equaliser_;
  }
  template <class L, class E>
  static const E& equaliser(const BasicProcessingEngine<L, E>& engine) {
    return engine.equaliser_;
  }
};

}  // namespace velcvx::testing_support
