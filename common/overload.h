#pragma once
// Overload: a visitor made of several lambdas, for std::visit.
//   std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, v);

namespace quarn {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace quarn
