/*
 * Turns a JSON response body into the Table that kubectl prints. as_table gets the columns from
 * the resource's CRD file through crd_columns and makes one row for each object in a list, or a
 * single row for a lone object. For each column, cell follows the path with json_path and formats
 * what it reaches, dates through human_duration. wants_table tells from the Accept header whether
 * a client asked for this form. The columns read from CRDs stay cached for the life of the
 * process, shared between servers under a mutex.
 */
#include "testing/kube_api/table.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace morv_testing::kube_api {

namespace json = boost::json;

namespace {

// One entry of a CRD's additionalPrinterColumns. `json_path` may use only the syntax that the
// function json_path understands. kubectl shows priority 0 by default and higher ones with -o
// wide.
struct Column {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  std::string json_path;
  int priority = 0;
};

// The printer columns of one resource version, from its CRD; nullopt when no CRD of `group`
// serves it. Read once per resource and version: the CRDs are large and most servers of a
// test run never print a table.
std::optional<std::vector<Column>> crd_columns(std::string_view group, std::string_view plural,
                                               std::string_view version) {
  using Key = std::tuple<std::string, std::string, std::string>;
  static std::mutex mu;
  static std::map<Key, std::optional<std::vector<Column>>> cache;
  // Held while the file is read as well, so two threads that ask for the same columns load them
  // once.
  std::lock_guard lock(mu);
  Key key{std::string(group), std::string(plural), std::string(version)};
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Puts a nullopt into the cache at once, so the early returns below are remembered too and the
  // file isn't looked for again. The reference stays valid, as a std::map doesn't move its
  // elements.
  auto& out = cache[key];
  const auto file = std::filesystem::path(MORV_CRD_DIR) / fmt::format("{}.yaml", plural);
  if (!std::filesystem::exists(file)) return out;
  const YAML::Node crd = YAML::LoadFile(file.string());
  // Files are found by plural alone, and another API group may use the same plural.
  if (crd["spec"]["group"].as<std::string>() != group) return out;
  for (const auto& v : crd["spec"]["versions"]) {
    if (v["name"].as<std::string>() != version || !v["served"].as<bool>()) continue;
    std::vector<Column> columns;
    // Without additionalPrinterColumns the loop has nothing to run over. Fields with a default in
    // as<>() are optional in a CRD; name, type and jsonPath are required.
    for (const auto& c : v["additionalPrinterColumns"]) {
      columns.push_back({c["name"].as<std::string>(), c["type"].as<std::string>(),
                         c["format"].as<std::string>(""), c["description"].as<std::string>(""),
                         c["jsonPath"].as<std::string>(), c["priority"].as<int>(0)});
    }
    // A CRD without columns of its own gets the age, as on a real server.
    if (columns.empty()) {
      columns.push_back({"Age", "date", "", "", ".metadata.creationTimestamp", 0});
    }
    out = std::move(columns);
  }
  return out;
}

// RFC 3339 time stamps as the server writes them ("2024-01-02T03:04:05Z").
std::optional<std::time_t> parse_time(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  // Parsing stops after the seconds, so what follows them, such as the Z, isn't looked at. timegm
  // then reads the fields as UTC; mktime would shift them by the local time zone.
  const char* end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  return ::timegm(&tm);
}

// A cell as the API server fills it: the first value the path reaches, or null. A string
// column shows a string as it is and anything else as compact JSON.
json::value cell(const Column& column, const json::value& object) {
  const auto found = json_path(object, column.json_path);
  // An empty result covers both a field that is absent and a path that can't be read; either way
  // the cell is null.
  if (found.empty() || found.front() == nullptr) return nullptr;
  const json::value& v = *found.front();
  if (v.is_null()) return nullptr;
  if (column.type == "string") {
    if (v.is_string()) return v;
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    // An array ["a","b"] becomes the text ["a","b"] in a single cell.
    return json::value(json::serialize(v));
  }
  // The age is worked out when the table is made, so the cell holds text such as "2d2h" and not
  // the time stamp.
  if (column.type == "date") {
    if (!v.is_string()) return nullptr;
    const auto at = parse_time(v.as_string());
    if (!at) return "<invalid>";
    const auto age = std::chrono::seconds(std::time(nullptr) - *at);
    return json::value(human_duration(age));
  }
  // From here on the value must fit the declared type; text in an integer column, for instance,
  // falls through to null.
  if (column.type == "integer" && (v.is_int64() || v.is_uint64())) return v;
  if (column.type == "number" && v.is_number()) return v;
  if (column.type == "boolean" && v.is_bool()) return v;
  return nullptr;
}

// Puts the name first and then one cell per column, in the order in which as_table lists its
// definitions. The two must stay in step, since clients match cells to columns by position.
json::object row(const std::vector<Column>& columns, const json::object& object,
                 std::string_view include_object) {
  json::array cells;
  // json_path takes a json::value and returns pointers into it, so this copy has to live until the
  // cells are filled.
  const json::value whole(object);
  const auto name = json_path(whole, ".metadata.name");
  cells.push_back(name.empty() ? json::value(nullptr) : *name.front());
  for (const auto& c : columns) cells.push_back(cell(c, whole));
  json::object out{{"cells", std::move(cells)}};
  // "Object" sends the full object and "None" leaves it out. Anything else, an empty value
  // included, sends the metadata alone.
  if (include_object == "Object") {
    out["object"] = object;
  } else if (include_object != "None") {
    const auto* meta = object.if_contains("metadata");
    out["object"] = json::object{{"kind", "PartialObjectMetadata"},
                                 {"apiVersion", "meta.k8s.io/v1"},
                                 {"metadata", meta != nullptr ? *meta : json::object()}};
  }
  return out;
}

}  // namespace

bool wants_table(std::string_view accept) {
  // Each media range of the header, parameters included; the first that names a Table wins.
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const auto range = accept.substr(0, comma);
    // Both parameters must stand in the same media range. In
    // "application/json;as=Table;v=v1;g=meta.k8s.io,application/json" the first range has both, so
    // the answer is true.
    if (range.find("as=Table") != std::string_view::npos &&
        range.find("g=meta.k8s.io") != std::string_view::npos) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return false;
}

// Gives nullopt when there are no CRD columns or the body isn't a JSON object, so the caller needs
// another answer ready. The columns are looked up first, which spares parsing the body when no
// table can come of it.
std::optional<std::string> as_table(std::string_view group, std::string_view plural,
                                    std::string_view version, std::string_view body,
                                    std::string_view include_object) {
  const auto columns = crd_columns(group, plural, version);
  if (!columns) return std::nullopt;
  json::error_code ec;
  // The overload with an error code reports bad JSON through `ec` instead of throwing.
  const auto parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) return std::nullopt;
  const auto& doc = parsed.as_object();

  // CRDs don't declare the name column, so it is added here to match the first cell that row
  // writes.
  json::array definitions{json::object{{"name", "Name"},
                                       {"type", "string"},
                                       {"format", "name"},
                                       {"description", "Name must be unique within a namespace."},
                                       {"priority", 0}}};
  for (const auto& c : *columns) {
    definitions.push_back(json::object{{"name", c.name},
                                       {"type", c.type},
                                       {"format", c.format},
                                       {"description", c.description},
                                       {"priority", c.priority}});
  }
  json::array rows;
  json::object meta;
  // An `items` array marks a list. An empty one gives a table without rows, and entries that
  // aren't objects are left out. The list's metadata is passed on whole, so a client still finds
  // the resourceVersion to watch from.
  if (const auto* items = doc.if_contains("items"); items != nullptr && items->is_array()) {
    for (const auto& item : items->as_array()) {
      if (item.is_object()) rows.push_back(row(*columns, item.as_object(), include_object));
    }
    if (const auto* m = doc.if_contains("metadata"); m != nullptr && m->is_object())
      meta = m->as_object();
  } else {
    rows.push_back(row(*columns, doc, include_object));
    const auto rv = json_path(parsed, ".metadata.resourceVersion");
    // For a single object the table takes over just its version.
    if (!rv.empty()) meta["resourceVersion"] = *rv.front();
  }
  return json::serialize(json::object{{"kind", "Table"},
                                      {"apiVersion", "meta.k8s.io/v1"},
                                      {"metadata", std::move(meta)},
                                      {"columnDefinitions", std::move(definitions)},
                                      {"rows", std::move(rows)}});
}

// Walks the path step by step with a set of values: each step replaces `current` with what it
// reaches from there, and values that don't fit drop out. The pointers lead into `root`, which
// must outlive them. Malformed syntax and a path that matches nothing both give an empty result.
// An empty path gives the root itself.
std::vector<const json::value*> json_path(const json::value& root, std::string_view path) {
  std::vector<const json::value*> current{&root};
  const auto fail = std::vector<const json::value*>();
  auto field = [](const json::value* v, std::string_view key) -> const json::value* {
    if (v == nullptr || !v->is_object()) return nullptr;
    return v->as_object().if_contains(key);
  };
  while (!path.empty()) {
    std::vector<const json::value*> next;
    if (path.front() == '.') {
      path.remove_prefix(1);
      // The key runs to the next dot or bracket, or to the end. For ".a[0]" it is "a", which
      // leaves "[0]" for the next round. An empty key, as in "..a", fails.
      const auto end = path.find_first_of(".[");
      const auto key = path.substr(0, end);
      if (key.empty()) return fail;
      path.remove_prefix(key.size());
      for (const auto* v : current) {
        if (const auto* f = field(v, key)) next.push_back(f);
      }
    } else if (path.front() == '[') {
      // Ends at the first closing bracket, so a quoted text in a filter can't contain one.
      const auto close = path.find(']');
      if (close == std::string_view::npos) return fail;
      const auto inside = path.substr(1, close - 1);
      path.remove_prefix(close + 1);
      for (const auto* v : current) {
        if (!v->is_array()) continue;
        const auto& items = v->as_array();
        if (inside == "*") {
          // The one step that can turn one value into several; the later steps then run on each of
          // them.
          for (const auto& item : items) next.push_back(&item);
        } else if (inside.starts_with("?(@.") && inside.ends_with(")")) {
          // [?(@.field=="text")]
          const auto test = inside.substr(4, inside.size() - 5);
          // For ?(@.type=="Ready") the four leading characters and the closing parenthesis are
          // already cut off, leaving type=="Ready". The part before == names the field and the
          // part after it is the text to match.
          const auto eq = test.find("==");
          if (eq == std::string_view::npos) return fail;
          auto want = test.substr(eq + 2);
          // The text must be in double quotes, which are removed below; the length check keeps a
          // lone quote from passing as both.
          if (want.size() < 2 || want.front() != '"' || want.back() != '"') return fail;
          want = want.substr(1, want.size() - 2);
          for (const auto& item : items) {
            const auto* f = field(&item, test.substr(0, eq));
            // Keeps the whole element, not the field tested, so the path can go on to another
            // field such as .status.
            if (f != nullptr && f->is_string() && f->as_string() == want) next.push_back(&item);
          }
        } else {
          std::size_t index = 0;
          // Reads a decimal index: "12" gives 1 and then 12. A sign or another character fails the
          // path.
          for (char c : inside) {
            if (c < '0' || c > '9') return fail;
            index = index * 10 + static_cast<std::size_t>(c - '0');
          }
          // Without this, "[]" would leave the index at 0 and pick the first element.
          if (inside.empty()) return fail;
          // An index past the end is no error; it just reaches nothing.
          if (index < items.size()) next.push_back(&items[index]);
        }
      }
    } else {
      return fail;
    }
    current = std::move(next);
  }
  return current;
}

// Shows an age with at most two units and drops the smaller one as the age grows. The limits are
// tested from small to large, so each branch can rely on those before it. Divisions round down.
std::string human_duration(std::chrono::seconds age) {
  const long long seconds = age.count();
  // Up to two seconds ahead counts as now: clocks of client and server differ a little.
  if (seconds < -1) return "<invalid>";
  // Only -1 is left at this point; -2 and below have returned already.
  if (seconds < 0) return "0s";
  if (seconds < 120) return fmt::format("{}s", seconds);
  const long long minutes = seconds / 60;
  // Below ten minutes the seconds still show, unless they are 0: 423 seconds are 7 minutes and 3
  // seconds, "7m3s", while 120 give "2m".
  if (minutes < 10) {
    return seconds % 60 == 0 ? fmt::format("{}m", minutes)
                             : fmt::format("{}m{}s", minutes, seconds % 60);
  }
  if (minutes < 180) return fmt::format("{}m", minutes);
  const long long hours = seconds / 3600;
  // Hours with minutes from three hours up to eight: 10920 seconds are 182 minutes, so "3h2m".
  // From eight hours on the minutes go.
  if (hours < 8) {
    return minutes % 60 == 0 ? fmt::format("{}h", hours)
                             : fmt::format("{}h{}m", hours, minutes % 60);
  }
  if (hours < 48) return fmt::format("{}h", hours);
  // Days with hours below eight days: 50 hours give "2d2h" and 48 give "2d".
  if (hours < 24 * 8) {
    return hours % 24 == 0 ? fmt::format("{}d", hours / 24)
                           : fmt::format("{}d{}h", hours / 24, hours % 24);
  }
  if (hours < 24 * 365 * 2) return fmt::format("{}d", hours / 24);
  // A year counts as 365 days, without leap days. 800 days are 2 years and 800 % 365 = 70 days,
  // "2y70d"; from eight years on just the years remain.
  if (hours < 24 * 365 * 8) {
    const long long days = (hours / 24) % 365;
    return days == 0 ? fmt::format("{}y", hours / 24 / 365)
                     : fmt::format("{}y{}d", hours / 24 / 365, days);
  }
  return fmt::format("{}y", hours / 24 / 365);
}

}  // namespace morv_testing::kube_api
