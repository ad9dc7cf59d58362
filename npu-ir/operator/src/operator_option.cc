// Life of an operator option: construction, copy, move and destruction of the held kind record,
// through one table of per-kind functions.
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "npu_ir/operator.h"

namespace npu_ir {

// Per-kind copy, move and destruction; records of boxed kinds are owned through boxed_.
struct OptionLife {
  void (*destroy)(OperatorOption&) noexcept;
  void (*copy)(OperatorOption&, const OperatorOption&);
  // Leaves the source's record moved from (a Noop for boxed kinds).
  void (*move)(OperatorOption&, OperatorOption&);

  template <OperatorKind Kd>
  static constexpr OptionLife of() {
    using K = kind_record_t<Kd>;
    if constexpr (kind_boxed_v<Kd>) {
      return {
          [](OperatorOption& o) noexcept { delete static_cast<K*>(o.boxed_); },
          [](OperatorOption& to, const OperatorOption& from) {
            to.boxed_ = new K(*static_cast<const K*>(from.boxed_));
          },
          [](OperatorOption& to, OperatorOption& from) {
            to.boxed_ = from.boxed_;
            ::new (static_cast<void*>(from.storage_)) op::Noop();
            from.kind_ = OperatorKind::Noop;
          },
      };
    } else {
      return {
          [](OperatorOption& o) noexcept { o.record<Kd>().~K(); },
          [](OperatorOption& to, const OperatorOption& from) {
            ::new (static_cast<void*>(to.storage_)) K(from.record<Kd>());
          },
          [](OperatorOption& to, OperatorOption& from) {
            ::new (static_cast<void*>(to.storage_)) K(std::move(from.record<Kd>()));
          },
      };
    }
  }
};

namespace {

constexpr OptionLife kLife[] = {
#define NPU_OP_LIFE(Name, ...) OptionLife::of<OperatorKind::Name>(),
    NPU_OPERATOR_KINDS(NPU_OP_LIFE)
#undef NPU_OP_LIFE
};
static_assert(std::size(kLife) == kOperatorKindCount);

const OptionLife& life(OperatorKind k) { return kLife[static_cast<std::size_t>(k)]; }

}  // namespace

OperatorOption::OperatorOption() noexcept : kind_(OperatorKind::Noop) {
  static_assert(std::is_nothrow_default_constructible_v<op::Noop>);
  ::new (static_cast<void*>(storage_)) op::Noop();
}

OperatorOption::OperatorOption(const OperatorOption& o) : kind_(o.kind_) { life(kind_).copy(*this, o); }

// The moves are noexcept only because no record held in place can throw while moving.
static constexpr bool in_place_records_move_without_throwing() {
  bool all = true;
#define NPU_OP_NOTHROW_RECORD(Name, ...) all = all && std::is_nothrow_move_constructible_v<op::Name>;
#define NPU_OP_NOTHROW_BOXED(Name, ...)
#define NPU_OP_NOTHROW(Name, ...) NPU_OP_IF_BOXED(Name, NPU_OP_NOTHROW_BOXED, NPU_OP_NOTHROW_RECORD)(Name)
  NPU_OPERATOR_KINDS(NPU_OP_NOTHROW)
#undef NPU_OP_NOTHROW
#undef NPU_OP_NOTHROW_BOXED
#undef NPU_OP_NOTHROW_RECORD
  return all;
}
static_assert(in_place_records_move_without_throwing());

OperatorOption::OperatorOption(OperatorOption&& o) noexcept : kind_(o.kind_) {
  life(kind_).move(*this, o);
}

OperatorOption::~OperatorOption() { life(kind_).destroy(*this); }

void OperatorOption::replace_with(OperatorOption&& o) {
  life(kind_).destroy(*this);
  OperatorKind k = o.kind_;
  try {
    life(k).move(*this, o);
    kind_ = k;
  } catch (...) {
    ::new (static_cast<void*>(storage_)) op::Noop();
    kind_ = OperatorKind::Noop;
    throw;
  }
}

OperatorOption& OperatorOption::operator=(const OperatorOption& o) {
  if (this != &o) {
    OperatorOption copy(o);  // a throwing copy leaves *this untouched
    replace_with(std::move(copy));
  }
  return *this;
}

OperatorOption& OperatorOption::operator=(OperatorOption&& o) noexcept {
  if (this != &o) {
    OperatorOption taken(std::move(o));  // o may live inside the record about to be destroyed
    replace_with(std::move(taken));
  }
  return *this;
}

}  // namespace npu_ir
