// Builds one visitor for std::visit out of several lambdas.
#pragma once

namespace vorn {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vorn
