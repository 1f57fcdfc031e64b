#pragma once

namespace corvane {

// One visitor made of several lambdas, for std::visit over a variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace corvane
