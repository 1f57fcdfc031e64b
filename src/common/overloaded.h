#pragma once

namespace corvane {

// One visitor made of several lambdas, for std::visit over a variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 does not deduce the arguments of an aggregate template by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvane
