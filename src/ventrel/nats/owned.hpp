#pragma once

#include <memory>

namespace ventrel::nats {

template <class T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* handle) const { Destroy(handle); }
};

// A nats.c handle released by its own destroy function.
template <class T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Destroyer<T, Destroy>>;

}  // namespace ventrel::nats
