#pragma once

#include "categorical/CriterionType.hpp"
#include "python/Conversions.hpp"
#include "splitters/AbsoluteErrorSplitter.hpp"
#include "splitters/EntropySplitter.hpp"
#include "splitters/GiniSplitter.hpp"
#include "splitters/SquaredErrorSplitter.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorbinet::python {

// One criterion as the Python classes know it: the names that choose it, its
// one-feature splitter, and the criterion the categorical classes run.
template <class OneFeatureSplitter>
struct CriterionRow {
    using Splitter = OneFeatureSplitter;
    CriterionNames names;
    CriterionType categorical;
};

// Each task's criteria, the first of each the default of its classes. Adding
// a criterion adds its row here.
inline constexpr std::tuple kClassificationCriteria{
    CriterionRow<GiniSplitter>{{{"gini", ""}, 1}, Gini},
    CriterionRow<EntropySplitter>{{{"entropy", "log_loss"}, 2}, Entropy},
};
inline constexpr std::tuple kRegressionCriteria{
    CriterionRow<SquaredErrorSplitter>{{{"squared_error", "mse"}, 1}, SquaredError},
    CriterionRow<AbsoluteErrorSplitter>{{{"absolute_error", "mae"}, 1}, AbsoluteError},
};

// The row of a table that the name a constructor was given chooses; any other
// name is a ValueError that lists the table's names.
template <class Table>
std::size_t criterionRow(const Table& table, const std::string& text) {
    const auto names = std::apply(
        [](const auto&... row) { return std::array<CriterionNames, sizeof...(row)>{row.names...}; },
        table);
    return findCriterion(text, names);
}

// The categorical criterion of a table's row.
template <class Table>
CriterionType categoricalCriterion(const Table& table, std::size_t row) {
    const auto types = std::apply(
        [](const auto&... rows) {
            return std::array<CriterionType, sizeof...(rows)>{rows.categorical...};
        },
        table);
    return types.at(row);
}

// The name that a class's constructor defaults to.
template <class Table>
std::string defaultCriterion(const Table& table) {
    return std::string(std::get<0>(table).names.names[0]);
}

// Discretizer<Splitter> for each row's splitter, as the types of Holder.
template <template <class...> class Holder, template <class> class Discretizer, class Table>
struct OverCriteria;
template <template <class...> class Holder, template <class> class Discretizer, class... Rows>
struct OverCriteria<Holder, Discretizer, std::tuple<Rows...>> {
    using type = Holder<Discretizer<typename Rows::Splitter>...>;
};

// Makes alternative `index` of a variant afresh.
template <class Variant>
void emplaceAlternative(Variant& variant, std::size_t index) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((index == I ? void(variant.template emplace<I>()) : void()), ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

} // namespace sorbinet::python
