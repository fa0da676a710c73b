#pragma once
// One visitor made of several lambdas, for std::visit.
namespace tsr {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tsr
