#pragma once

#include <vector>

namespace sorbinet {

// Statistics of one node: one vector per output. Classification keeps the
// summed weight of each class, squared error {sum w*y, sum w*y*y}, absolute
// error nothing (its information lives in the wavelet trees).
using NodeStats = std::vector<std::vector<double>>;

} // namespace sorbinet
