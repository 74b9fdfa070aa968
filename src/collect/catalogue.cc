#include "collect/catalogue.h"

#include <string>

#include "nlohmann/json.hpp"

namespace agent::collect {

nlohmann::ordered_json MetricOverviewJson() {
  nlohmann::ordered_json overview = nlohmann::ordered_json::object();
  for (const CategoryMetrics& entry : MetricOverview) {
    nlohmann::ordered_json& list = overview[std::string(entry.category)];
    if (!entry.metrics) continue;  // stays null
    list = nlohmann::ordered_json::array();
    for (const Metric& m : *entry.metrics) {
      list.push_back({{"Name", std::string(m.Name)},
                      {"NameCHN", std::string(m.NameCHN)},
                      {"Annotation", std::string(m.Annotation)}});
    }
  }
  return overview;
}

}  // namespace agent::collect
