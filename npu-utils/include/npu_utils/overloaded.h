// A visitor made of lambdas, for std::visit over the records' variants.
#pragma once

namespace npu_utils {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace npu_utils
