// An interrupt output of a model (a pin or a line): its level, and the
// destination told every change of it. Every model's interrupt output is
// one of these, set only from the model's update_irq().
#pragma once
#include <functional>
#include <utility>

namespace twin {

class IrqOutput {
 public:
  // The plain form (a function and its argument) is what the board wires
  // pins with: the level reaches the pad with no std::function on the way.
  using Sink = void (*)(void* ctx, bool level);

  IrqOutput() = default;
  IrqOutput(const IrqOutput&) = delete;
  IrqOutput& operator=(const IrqOutput&) = delete;

  void connect(Sink fn, void* ctx) {
    fn_ = {};
    sink_ = fn;
    ctx_ = ctx;
  }
  void connect(std::function<void(bool level)> fn) {
    fn_ = std::move(fn);
    sink_ = nullptr;
    if (fn_) sink_ = [](void* f, bool level) { (*static_cast<std::function<void(bool)>*>(f))(level); };
    ctx_ = &fn_;
  }
  bool level() const { return level_; }
  // Sets the level; the destination is told when it changes. Returns
  // whether it changed.
  bool set(bool level) {
    if (level == level_) return false;
    level_ = level;
    if (sink_) sink_(ctx_, level);
    return true;
  }

 private:
  bool level_ = false;
  Sink sink_ = nullptr;
  void* ctx_ = nullptr;
  std::function<void(bool)> fn_;
};

}  // namespace twin
