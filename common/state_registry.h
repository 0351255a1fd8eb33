// StateRegistry: the application-wide state objects, one per type, created once at start
// (the desktop) or per command-line run, and looked up by the commands that need them.
// Registration happens before any command runs; lookups are then lock-free reads.
// The objects themselves guard their own data.
#pragma once

#include <map>
#include <memory>
#include <typeindex>

namespace qv {

class StateRegistry {
 public:
  template <class T>
  T& add(std::shared_ptr<T> state) {
    T& ref = *state;
    states_[std::type_index(typeid(T))] = std::move(state);
    return ref;
  }

  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return add(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // nullptr when the state was never registered (for example a headless run that does
  // not build the desktop's objects).
  template <class T>
  T* find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  std::shared_ptr<T> shared() const {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace qv
