/*
 * Turns model bytes into an executable for one device and answers inference requests on a pool of
 * worker threads. A caller's buffers travel as a request through a shared queue to a worker, which
 * binds them to its own model instance, runs it and hands the outputs or an error back through a
 * reply object. The reply and the record of failed runs are shared between threads, each under its
 * own mutex. A worker leaves after a failed run, so later callers learn from that record why
 * nobody answers. The session must stop its workers before the device core goes away.
 */
#include "zul/session.h"

#include <algorithm>
#include <set>

#include "npu_ir/executable.h"
#include "npu_ir/quorvia_ir.h"
#include "npu_utils/error_report.h"
#include "npu_utils/log.h"
#include "zul/core.h"
#include "zul/program.h"

namespace zul {
namespace {

constexpr size_t kRequestCapacity = 256;
constexpr const char* kNoCompiler = "Need 'embed_compiler' feature to compile other than ENF IR";

// A report keeps its causes in the text: its own text alone says where a run failed, not why.
SessionError internal(const std::exception& e) {
  if (const auto* report = dynamic_cast<const npu_utils::ErrorReport*>(&e)) {
    return SessionError::internal_error(report->chain_text());
  }
  return SessionError::internal_error(e.what());
}


// "'a', 'b'" (an unnamed tensor reads "(unnamed)"), or "none".
template <class Names, class Get>
std::string listed(const Names& names, Get get) {
  // Every entry adds at least its quotes or "(unnamed)", so the text stays empty only for an empty
  // list, which then reads "none".
  std::string out;
  for (const auto& n : names) {
    const std::optional<std::string> name = get(n);
    out += (out.empty() ? "" : ", ") + (name ? "'" + *name + "'" : std::string("(unnamed)"));
  }
  return out.empty() ? "none" : out;
}
std::string listed(const std::vector<std::string>& names) {
  return listed(names, [](const std::string& n) { return std::optional<std::string>(n); });
}
std::string model_names(const Model& m, bool inputs) {
  std::vector<const TensorDesc*> descs;
  for (uint64_t i = 0; i < (inputs ? m.input_num() : m.output_num()); ++i) {
    descs.push_back(inputs ? m.input_desc(i) : m.output_desc(i));
  }
  return listed(descs, [](const TensorDesc* d) { return d->name; });
}

// The position of each name among the model's inputs (or outputs); an unknown name says which
// names the model has.
std::vector<uint64_t> positions(const Model& m, const std::vector<std::string>& names, bool inputs) {
  // The result keeps the order of the names, so out[k] belongs to names[k]. Repeats are not
  // noticed here: {"a", "a"} gives the same position twice, and the caller has to look for that.
  std::vector<uint64_t> out;
  for (const auto& n : names) {
    try {
      out.push_back(inputs ? m.input_position(n) : m.output_position(n));
    } catch (const SessionError&) {
      const std::string ins = model_names(m, true), outs = model_names(m, false);
      // The lists put quotes round real names only, so two lists without a quote mean that no
      // tensor of the model is named and listing them would not help.
      const bool unnamed = ins.find('\'') == std::string::npos && outs.find('\'') == std::string::npos;
      throw SessionError::tensor_name_not_found(
          n + (unnamed ? " (the model's inputs and outputs carry no names: run it with the tensors in model order)"
                       : " (the model's inputs: " + ins + "; its outputs: " + outs + ")"));
    }
  }
  return out;
}

// The first name that is given twice, quoted.
std::string repeated(const std::vector<std::string>& names) {
  // Gives an empty string when no name repeats; {"a", "b", "a"} gives "'a'" with the quotes
  // included.
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) return "'" + n + "'";
  }
  return "";
}

// The outputs of a reply, or its error. A request still queued when the last worker ended (after
// a failed run) is dropped unanswered: it gets the text of the run that ended the session.
Buffers outputs_of(const std::shared_ptr<Reply>& reply, const WorkerEndings& endings) {
  RunResult r = reply->wait();
  reply->abandon_receiver();
  // Tested before the result is read: for a reply nobody answered, wait() returns just "reply
  // channel closed", and this replaces it with the failure that ended the workers.
  if (reply->unanswered()) throw endings.none_left();
  if (auto* e = std::get_if<SessionError>(&r)) throw *e;
  return std::get<Buffers>(std::move(r));
}

}  // namespace

// Compares shape and element type, not data, and returns silently on a match. On a mismatch it
// throws invalid_inputs or invalid_outputs according to the side. The position must lie inside the
// model's list; run() and run_with() compare counts or look up names first, so the panic marks a
// mistake in the calling code.
void check_model_tensor(const Model& model, const npu_ir_common::Tensor& given, uint64_t position, bool input) {
  const TensorDesc* want = input ? model.input_desc(position) : model.output_desc(position);
  if (want == nullptr) throw ::npu::Panic("a model tensor position past the model's list");
  // Made from this description: what the run takes here, or, elsewhere, where the arrays went.
  const auto described = [&](const TensorDesc& d) {
    return given.shape() == d.shape && given.element_type() == d.element_type;
  };
  if (described(*want)) return;
  const char* side = input ? "input" : "output";
  const char* other = input ? "output" : "input";
  const TensorIndex t = (input ? model.inputs() : model.outputs())[position];
  std::string text = std::string(side) + " " + std::to_string(position) + " (" +
                     (want->name ? "'" + *want->name + "'" : "tensor#" + t.to_string()) + ") takes " +
                     shape_and_type(want->shape, want->element_type) + ", but the tensor given for it is " +
                     shape_and_type(given.shape(), given.element_type());
  // A tensor of the other side's description: the caller's two arrays changed places.
  std::string swapped;
  const uint64_t others = input ? model.output_num() : model.input_num();
  // Stops at the first match on the other side. An output array passed as inputs has tensors that
  // fit some output description, and the message then asks about a swap; with no match it gives
  // just the two descriptions.
  for (uint64_t j = 0; j < others && swapped.empty(); ++j) {
    const TensorDesc* d = input ? model.output_desc(j) : model.input_desc(j);
    if (described(*d)) {
      swapped = ", the model's " + std::string(other) + " " + std::to_string(j) +
                ": are the input and output arrays swapped?";
    }
  }
  text += swapped.empty() ? ": " : swapped + " ";
  text += std::string("pass tensors made from the model's ") + side + " descriptions";
  if (input) throw SessionError::invalid_inputs(text);
  throw SessionError::invalid_outputs(text);
}

// Each failure overwrites the one before, so with several workers none_left() tells of the last
// one recorded.
void WorkerEndings::failed(uint64_t run, const SessionError& e) {
  std::lock_guard lock(mu_);
  last_failure_ = "run " + std::to_string(run) + " (" + e.what() + ")";
}

// Builds the error and leaves throwing to the caller. With no failure recorded the text says only
// that no worker is left.
SessionError WorkerEndings::none_left() const {
  std::lock_guard lock(mu_);
  // The channel's text first, as the worker's end leaves it, then what it means.
  if (last_failure_.empty())
    return SessionError::internal_error(SendError().what() + std::string(": the session has no worker thread left: create a new session"));
  return SessionError::internal_error(SendError().what() + std::string(": the session ended after the failure of ") + last_failure_ +
                                      ": a worker thread ends after a failed run and none is left; create a new session");
}

// A false return means the caller has stopped listening and the result is dropped. The flag is
// read under the same lock that abandon_receiver() takes, so a result is either stored before the
// caller leaves or refused.
bool Reply::set(RunResult r) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    value_ = std::move(r);
    // Stays true after the value has been taken, which lets unanswered() tell a reply already
    // consumed from one that never came.
    answered_ = true;
  }
  // Woken after the unlock, the caller does not block at once on the lock still held here (on
  // one core, a switch there and one back). The worker's reference keeps the reply alive.
  cv_.notify_all();
  return true;
}

// Blocks until there is a value or the sender has gone. A value stored before the sender left is
// still delivered, because the value is looked at first. The value is moved out, so one answer
// serves one call.
RunResult Reply::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || sender_gone_; });
  if (!value_) return SessionError::internal_error("reply channel closed");
  RunResult r = std::move(*value_);
  value_.reset();
  return r;
}

// Never waits for an answer. An empty result can mean not yet, already taken or never coming;
// unanswered() picks out the last case.
std::optional<RunResult> Reply::try_take() {
  std::lock_guard lock(mu_);
  if (!value_) return std::nullopt;
  RunResult r = std::move(*value_);
  value_.reset();
  return r;
}

bool Reply::unanswered() {
  std::lock_guard lock(mu_);
  return sender_gone_ && !answered_;
}

void Reply::abandon_sender() {
  {
    // The flag changes under the lock, so a waiter cannot test its condition, miss the change and
    // then sleep through the notification below.
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  cv_.notify_all();
}

void Reply::abandon_receiver() {
  std::lock_guard lock(mu_);
  receiver_gone_ = true;
}

// Parses the bytes, insists on the ENF kind and checks the program against the device's
// configuration. Bytes that cannot be read and programs that do not fit the device become
// incompatible_model errors; a kind that would need the compiler is a panic.
std::shared_ptr<const npu_ir::Executable> compile(const npu_config::Config& npu_spec, const SessionOptions& sess_options,
                                                  std::span<const uint8_t> bytes) {
  using npu_utils::log::kv;
  auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "compile", kv("npu_spec", std::string(npu_config::debug_text(npu_spec.architecture_kind()))),
                       kv("sess_options", sess_options.debug()), kv("name", "Compile"), kv("cat", "Zul"));
  auto entered = span.enter();
  install_ir_payload_decoders();
  std::optional<npu_ir::QuorviaIr> ir;
  try {
    ir.emplace(npu_ir::QuorviaIr::from_bytes(bytes).second);
  } catch (const ::npu::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw SessionError::incompatible_model(e);
  }
  if (ir->kind() != npu_ir::QuorviaIrKind::Enf) {
    NPU_ERROR("zul::session", kNoCompiler);
    throw ::npu::Panic(kNoCompiler);
  }
  auto exe = executable_of(ir->into_executable());
  if (!exe) throw ::npu::Panic(kNoCompiler);
  // A program whose tensors this device cannot hold, or that starts executions on processing
  // elements it lacks, is not one for it.
  try {
    check_tensor_sizes(exe->low_level_ir, npu_spec);
    check_program_description(exe->program_description, npu_spec);
  } catch (const ::npu::Error& e) {
    throw SessionError::incompatible_model(e);
  }
  return exe;
}

void check_queue_sizes(const SessionOptions& options) {
  if (options.input_queue_size == uint64_t{0})
    throw SessionError::invalid_session_options("input_queue_size must be a positive integer");
  if (options.output_queue_size == uint64_t{0})
    throw SessionError::invalid_session_options("output_queue_size must be a positive integer");
}

std::unique_ptr<ZulInner> open_core(const SessionOptions& options) {
  try {
    return ZulInner::create(options.device);
  } catch (const ::npu::Panic&) {
    throw;
  } catch (const std::exception& e) {
    throw SessionError::fail_to_initialize_npu(options.device, e);
  }
}

// The core is opened first because compile() needs the configuration of the device actually
// opened. Errors from compile() leave here as they are, whereas Session::create() wraps those that
// are not a SessionError.
ZulAndModel create_zul_and_model(std::span<const uint8_t> bytes, const SessionOptions& options) {
  using npu_utils::log::kv;
  auto span = NPU_SPAN(npu_utils::log::Level::Info, "chrome_layer", "create_zul_and_model", kv("name", "CreateZulModel"),
                       kv("cat", "Zul"));
  auto entered = span.enter();
  ZulAndModel out;
  out.core = open_core(options);
  out.exe = compile(out.core->state()->config, options, bytes);  // a failure drops the core
  out.model = std::make_shared<const Model>(out.exe);
  return out;
}

// Reports failures as a value and not by throwing, so the worker loop can pass them on. The
// refused flag tells the two kinds apart: true when the inputs were turned down before the run
// began, false once the run itself has started.
RunResult run_instance(SyncModel& instance, Request& request, bool& refused) {
  // The caller's input buffers move into the instance's tensors, which let go of them when the run
  // ends, before the answer: a lent buffer's release comes when the caller drops its tensor, not at
  // the worker's next run or the session's end.
  struct Unbind {
    SyncModel& instance;
    Request& request;
    size_t n;
    // n counts the inputs already bound. If binding three inputs throws at the second, n is 1: the
    // first is cleared in the instance, and what remains goes with the request's own list.
    ~Unbind() {
      for (size_t i = 0; i < n; ++i) instance.input_tensor_mut(i).set_buffer_unchecked(npu_ir_common::Buffer());
      request.inputs = {};  // those not moved, where binding stopped part way
    }
  } unbind{instance, request, 0};
  refused = true;
  try {
    // Checked below, where a refused length is written on one line.
    for (size_t i = 0; i < request.inputs.size(); ++i, ++unbind.n) {
      instance.input_tensor_mut(i).set_buffer_unchecked(std::move(request.inputs[i]));
    }
    instance.check_input_buffers();
  } catch (const std::exception& e) {
    return internal(e);
  }
  refused = false;
  try {
    // The buffers were checked just above, so this variant skips the check that run() would
    // repeat.
    instance.run_checked();
    Buffers outputs;
    const size_t n = instance.output_count();
    outputs.reserve(n);
    for (size_t i = 0; i < n; ++i) outputs.push_back(instance.output_tensor(i).buffer());
    return outputs;
  } catch (const ::npu::Panic& e) {
    return internal(e);
  } catch (const std::exception& e) {
    return internal(e);
  }
}

// Outputs are filled in order, so when a buffer is rejected the ones before it have already been
// replaced.
void place_outputs(std::span<npu_ir_common::Tensor> outputs, Buffers buffers) {
  if (buffers.size() != outputs.size()) throw SessionError::invalid_outputs("unmatched number of output tensors");
  for (size_t i = 0; i < outputs.size(); ++i) {
    try {
      outputs[i].set_buffer(std::move(buffers[i]));
    } catch (const ::npu::Error& e) {
      throw SessionError::invalid_outputs(e.what());
    }
  }
}

std::unique_ptr<Session> Session::create(std::span<const uint8_t> bytes, const SessionOptions& options) {
  // Done before the device is opened, so a bad option costs nothing.
  check_queue_sizes(options);
  std::unique_ptr<Session> s(new Session());
  s->core_ = open_core(options);
  std::shared_ptr<const npu_ir::Executable> exe;
  try {
    exe = compile(s->core_->state()->config, options, bytes);
  } catch (const SessionError&) {
    throw;
  } catch (const std::exception& e) {
    throw internal(e);
  }
  s->model_ = std::make_shared<const Model>(exe);
  std::vector<std::unique_ptr<SyncModel>> instances;
  try {
    instances = prepare_sync_models(*s->core_, exe, options.worker_num);
  } catch (const std::exception& e) {
    throw internal(e);
  }
  s->queue_ = std::make_shared<RequestQueue>(kRequestCapacity);
  // Stands for the session itself; the destructor removes it, which is what lets the idle workers'
  // loops end.
  s->queue_->add_sender();
  for (auto& instance : instances) {
    // Counted here and not inside the thread, so a request submitted right after create() finds
    // its receivers even if no thread has been scheduled yet.
    s->queue_->add_receiver();
    // The thread shares the queue, the endings and its instance, and does not touch the Session
    // object.
    s->workers_.emplace_back([queue = s->queue_, endings = s->endings_,
                              instance = std::shared_ptr<SyncModel>(std::move(instance))] {
      for (;;) {
        std::optional<Request> request = queue->recv();
        if (!request) break;
        bool refused = false;
        RunResult result = run_instance(*instance, *request, refused);
        // A refused request never reached the device, so its error goes to the caller and the
        // worker carries on. After a failed run the instance is not used again.
        const bool failed = std::holds_alternative<SessionError>(result) && !refused;
        // Recorded before the reply is set and before this worker leaves the queue, so whoever
        // finds no worker left can already read the reason.
        if (failed) endings->failed(request->number, std::get<SessionError>(result));
        const bool delivered = request->reply->set(std::move(result));
        if (!delivered) NPU_WARN("zul::session", "broken channel to Session instance");
        if (failed || !delivered) break;
      }
      queue->remove_receiver();
    });
  }
  return s;
}

Session::~Session() {
  // The queue is null when create() threw before making it; there are no workers to join then
  // either.
  if (queue_) queue_->remove_sender();
  // The workers answer what is queued before the device closes, so no accepted run is lost.
  for (auto& w : workers_) w.join();
}

// Checks nothing about the inputs: they must already be in model order and match the model. It
// returns without waiting for the run, and throws when the queue no longer accepts requests.
std::shared_ptr<Reply> Session::submit(Buffers inputs) {
  auto reply = std::make_shared<Reply>();
  if (!queue_->send(Request(std::move(inputs), reply, endings_->next_run()))) throw endings_->none_left();
  return reply;
}

// Counts come first, since the tensor checks index the model by position. Every tensor is checked
// before anything is queued, so a mismatch occupies no worker and leaves the outputs untouched.
void Session::run(std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs) {
  if (inputs.size() != model_->input_num()) throw SessionError::invalid_inputs("unmatched number of input tensors");
  if (outputs.size() != model_->output_num()) throw SessionError::invalid_outputs("unmatched number of output tensors");
  for (size_t i = 0; i < inputs.size(); ++i) check_model_tensor(*model_, inputs[i], i, true);
  for (size_t i = 0; i < outputs.size(); ++i) check_model_tensor(*model_, outputs[i], i, false);
  Buffers in;
  in.reserve(inputs.size());
  for (const auto& t : inputs) in.push_back(t.buffer());
  place_outputs(outputs, outputs_of(submit(std::move(in)), *endings_));
}

// Takes the tensors in the order of the names given and puts them into model order for the run.
// Each input and output has to be named, so this reorders but cannot run part of a model.
void Session::run_with(const std::vector<std::string>& input_names, const std::vector<std::string>& output_names,
                       std::span<const npu_ir_common::Tensor> inputs, std::span<npu_ir_common::Tensor> outputs) {
  if (input_names.size() != model_->input_num() || output_names.size() != model_->output_num()) {
    throw SessionError::unsupported_feature(
        "Model partial execution: input names " + listed(input_names) + " and output names " + listed(output_names) +
        " for the model's inputs " + model_names(*model_, true) + " and outputs " + model_names(*model_, false) +
        "; name every input and every output once");
  }
  // Tensors beyond the number of names are accepted and ignored; too few would be read past the
  // end below.
  if (inputs.size() < input_names.size() || outputs.size() < output_names.size()) {
    throw ::npu::Panic("fewer tensors than names: " + std::to_string(inputs.size()) + " input tensors for " +
                       std::to_string(input_names.size()) + " names, " + std::to_string(outputs.size()) +
                       " output tensors for " + std::to_string(output_names.size()));
  }
  const std::vector<uint64_t> in_pos = positions(*model_, input_names, true);
  // The count already equals the model's, so without repeats the positions cover every input
  // exactly once and no slot of the request stays empty.
  if (std::set<uint64_t>(in_pos.begin(), in_pos.end()).size() != in_pos.size())
    throw SessionError::invalid_inputs("duplicated input names: " + repeated(input_names) + " twice");
  const std::vector<uint64_t> out_pos = positions(*model_, output_names, false);
  // A repeated output would move the same result buffer out twice and leave the second tensor
  // without its data.
  if (std::set<uint64_t>(out_pos.begin(), out_pos.end()).size() != out_pos.size())
    throw SessionError::invalid_outputs("duplicated output names: " + repeated(output_names) + " twice");
  for (size_t k = 0; k < in_pos.size(); ++k) check_model_tensor(*model_, inputs[k], in_pos[k], true);
  for (size_t k = 0; k < out_pos.size(); ++k) check_model_tensor(*model_, outputs[k], out_pos[k], false);
  Buffers in(in_pos.size());
  // For a model with inputs a, b and the names {"b", "a"}, in_pos is {1, 0}: inputs[0] goes to
  // slot 1 and inputs[1] to slot 0. The outputs are mapped back the same way below.
  for (size_t k = 0; k < in_pos.size(); ++k) in[in_pos[k]] = inputs[k].buffer();
  Buffers got = outputs_of(submit(std::move(in)), *endings_);
  for (size_t k = 0; k < out_pos.size(); ++k) {
    try {
      outputs[k].set_buffer(std::move(got.at(out_pos[k])));
    } catch (const ::npu::Error& e) {
      throw SessionError::invalid_outputs(e.what());
    }
  }
}

std::shared_ptr<BlockingSession> BlockingSession::create(std::span<const uint8_t> bytes, const SessionOptions& options) {
  auto s = std::make_shared<BlockingSession>();
  s->session_ = Session::create(bytes, options);
  return s;
}

}  // namespace zul
