#pragma once

namespace sorbinet::python {

// Imports NumPy's native array interface and checks that it is one this module
// can use (the interface of NumPy 1.25 or newer, an ABI no newer than NumPy
// 2's, little-endian). Throws std::runtime_error otherwise.
void requireNumpyInterface();

} // namespace sorbinet::python
