// Ctrl-C inside a call that no check between steps reaches (an operator left to ONNX Runtime): a
// SIGINT then also asks the engine's stop, before Python's own handler hears it as always.
#pragma once

namespace quorvia_quantizer::py_module {

// While one lives, a SIGINT asks the engine's stop (npu_eval::request_interrupt, which ends the
// ONNX Runtime runs under way) and is then handed on to the handler that was there before it
// (Python's own, which trips the KeyboardInterrupt exactly as it would have). Made with the GIL
// held, from any thread; several at once share one request, which the last to go takes back.
//
// The handler is put in front of Python's at the first one made and stays there: with none
// alive it only hands the signal on. Each one made checks that it is still in place (one system
// call; Python's signal.signal replaces it) and puts it back in front of what replaced it. When
// SIGINT is ignored or left to its default, Python does not catch it, and nothing is done.
class SigintStop {
 public:
  SigintStop();
  ~SigintStop() { leave(); }
  SigintStop(const SigintStop&) = delete;
  SigintStop& operator=(const SigintStop&) = delete;

  // Whether a SIGINT while it lives asks the stop (Python catches SIGINT).
  bool armed() const noexcept { return armed_; }
  // Ends its part at once (the destructor's, done once): the last one alive takes back the stop
  // its signal asked, once every handler under way has finished, so that later calls run whole.
  void leave() noexcept;

 private:
  bool armed_ = false;
  unsigned generation_ = 0;  // the fork it was armed in (the count of forks this process is the child of)
};

}  // namespace quorvia_quantizer::py_module
