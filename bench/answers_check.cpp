// Checks acknowledged submissions against the store (bench/cluster_faults.py): for every chain
// hash read from standard input, one per line, the answer in BUCKET, its chain node in
// ventrel_chains and, with --events, exactly one event on its subject in EVENTS.
//   answers_check NATS_URLS BUCKET [--events] < hashes
// Prints "checked N lost_answers L lost_nodes C missing_events M doubled_events D" and exits 1
// when anything is lost or doubled.
//   answers_check NATS_URLS BUCKET --history < ids
// Prints, for every record id read, "{id} {event_type}:{by} ..." of its events in order ("-"
// for an event without a mover), for the caller to check moves against its answers.
//   answers_check NATS_URLS --sessions < "id json" lines
// Stores each session in ventrel_sessions, as a sign-in would.

#include <chrono>
#include <iostream>
#include <set>
#include <string>

#include "ventrel/answers/answer.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/key_value.hpp"

namespace {

// Every event of each record read from standard input, with who made each move.
int print_histories(const ventrel::nats::Client& client, const std::string& bucket_name) {
  for (std::string id; std::getline(std::cin, id);) {
    if (id.empty()) continue;
    const auto history = ventrel::events::store::load_events(client, bucket_name, id);
    if (!history) {
      std::cerr << "loading events of " << id << ": " << history.error().message << '\n';
      return 2;
    }
    std::cout << id;
    for (const auto& event : *history) {
      const auto by = event.payload.is_object() ? event.payload.find("by") : event.payload.end();
      std::cout << ' ' << event.event_type << ':'
                << (by != event.payload.end() && by->is_string() ? by->get<std::string>() : "-");
    }
    std::cout << '\n';
  }
  return 0;
}

int put_sessions(const ventrel::nats::Client& client) {
  auto sessions = ventrel::nats::open_bucket(client, "ventrel_sessions");
  if (!sessions) {
    std::cerr << sessions.error().message << '\n';
    return 2;
  }
  for (std::string line; std::getline(std::cin, line);) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    if (auto put =
            ventrel::nats::put_value(*sessions, line.substr(0, space), line.substr(space + 1));
        !put) {
      std::cerr << put.error().message << '\n';
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: answers_check NATS_URLS BUCKET [--events] < hashes\n";
    return 2;
  }
  const std::string bucket_name = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "";
  const bool events = mode == "--events";
  ventrel::nats::ConnectOptions options;
  options.timeout = std::chrono::milliseconds(10000);
  auto client = ventrel::nats::connect(argv[1], options);
  if (!client) {
    std::cerr << client.error().message << '\n';
    return 2;
  }
  if (bucket_name == "--sessions") return put_sessions(*client);
  if (mode == "--history") return print_histories(*client, bucket_name);
  auto answers = ventrel::nats::open_bucket(*client, bucket_name);
  auto chains = ventrel::nats::open_bucket(*client, ventrel::chain::kBucket);
  if (!answers || !chains) {
    std::cerr << "cannot open the buckets\n";
    return 2;
  }
  std::set<std::string> seen;
  long checked = 0, lost_answers = 0, lost_nodes = 0, missing_events = 0, doubled = 0;
  for (std::string hash; std::getline(std::cin, hash);) {
    if (hash.empty() || !seen.insert(hash).second) continue;
    ++checked;
    const auto value = ventrel::nats::get_value(*answers, hash);
    if (!value) {
      std::cerr << "reading " << hash << ": " << value.error().message << '\n';
      return 2;
    }
    const auto answer = *value ? ventrel::answers::decode_answer(**value)
                               : ventrel::Result<ventrel::answers::Answer>();
    if (!*value || !answer || answer->id != hash) ++lost_answers;
    const auto node = ventrel::nats::get_value(*chains, hash);
    if (!node || !*node) ++lost_nodes;
    if (events) {
      const auto history = ventrel::events::store::load_events(*client, bucket_name, hash);
      if (!history) {
        std::cerr << "loading events of " << hash << ": " << history.error().message << '\n';
        return 2;
      }
      if (history->empty()) ++missing_events;
      if (history->size() > 1) ++doubled;
    }
  }
  std::cout << "checked " << checked << " lost_answers " << lost_answers << " lost_nodes "
            << lost_nodes << " missing_events " << missing_events << " doubled_events " << doubled
            << '\n';
  return lost_answers + lost_nodes + missing_events + doubled == 0 ? 0 : 1;
}
