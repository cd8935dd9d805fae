#pragma once
// Lets std::visit take one lambda per alternative.

namespace corvantis {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace corvantis
