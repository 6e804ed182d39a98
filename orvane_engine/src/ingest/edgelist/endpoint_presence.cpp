/*
 * Turns presence answers into the list of ids that still need a node container, each paired with
 * the generation to lay it at. Both collectors cut the ids into slices, put each slice to the
 * engines and pass the answer to one shared check, which appends to a single list, so the list
 * keeps the order of the ids. An error in any slice ends the call and the partial list is dropped.
 */
#include "orvane_engine/src/ingest/edgelist/endpoint_presence.hpp"

#include <string>

#include "orvane_engine/src/read/fetch_door.hpp"
#include "orvane_engine/src/read/locate.hpp"

namespace orvane_engine::ingest {

base::Status edgelist_presence_check(std::span<const uint64_t> ids, std::span<const uint8_t> states,
                                     std::span<const uint32_t> tomb_gens, std::span<const int64_t> cnr_codes,
                                     std::vector<AbsentId>& absent) {
  // The generations and codes are packed, one per deleted or unreadable id, so each list has its
  // own position. Ids 10, 11, 12, 13 with states 0, 2, 1, 2 and generations 4, 9 append (10, 1),
  // (11, 5) and (13, 10).
  size_t tomb = 0;
  size_t cnr = 0;
  std::string unreadable;
  for (size_t i = 0; i < ids.size(); ++i) {
    switch (states[i]) {
      case 0:
        absent.push_back({ids[i], 1});
        break;
      case 1:
        break;
      case 2: {
        const uint32_t gen = tomb < tomb_gens.size() ? tomb_gens[tomb] : 0;
        ++tomb;
        // At UINT32_MAX the generation stays put, as adding one would wrap it to 0.
        absent.push_back({ids[i], gen == UINT32_MAX ? gen : gen + 1});
        break;
      }
      case 3: {
        const int64_t code = cnr < cnr_codes.size() ? cnr_codes[cnr] : -1;
        ++cnr;
        // Collected rather than returned at once, so the refusal names every unreadable id of the
        // slice.
        unreadable += (unreadable.empty() ? "(" : ", (") + std::to_string(ids[i]) + ", " + std::to_string(code) + ")";
        break;
      }
      default:
        return base::error("edge-list ingest: unhandled presence state " + std::to_string(states[i]) + " for id " +
                           std::to_string(ids[i]));
    }
  }
  if (!unreadable.empty()) return base::error("edge-list ingest: could_not_read endpoint (id, code) [" + unreadable + "]");
  return base::ok_status();
}

base::Result<std::vector<AbsentId>> collect_absent_endpoints(store::ShardEngine& engine,
                                                             std::span<const uint64_t> ids) {
  std::vector<AbsentId> absent;
  for (size_t at = 0; at < ids.size(); at += kPresenceSlice) {
    // The last slice may be short: 10000 ids go as 4096, 4096 and 1808.
    const auto slice = ids.subspan(at, std::min<size_t>(kPresenceSlice, ids.size() - at));
    const read::LocateAnswer ans = read::locate_ids(engine, slice);
    std::vector<int64_t> codes(ans.cnr_codes.begin(), ans.cnr_codes.end());
    base::Status st = edgelist_presence_check(slice, ans.statuses, ans.tomb_gens, codes, absent);
    if (!st.ok()) return base::error(st.error());
  }
  return absent;
}

base::Result<std::vector<AbsentId>> collect_absent_endpoints_striped(std::span<store::ShardEngine* const> engines,
                                                                     std::span<const uint64_t> ids) {
  // The identity table: route i is position i in `engines`.
  std::vector<uint32_t> routes(engines.size());
  for (size_t i = 0; i < routes.size(); ++i) routes[i] = static_cast<uint32_t>(i);
  const read::FetchRouting routing{engines, engines.size(), routes};
  std::vector<AbsentId> absent;
  std::vector<uint8_t> states;
  for (size_t at = 0; at < ids.size(); at += kPresenceSlice) {
    const auto slice = ids.subspan(at, std::min<size_t>(kPresenceSlice, ids.size() - at));
    states.assign(slice.size(), 0);
    auto ans = read::owned_presence(routing, std::nullopt, slice, states);
    if (!ans.ok()) return base::error(ans.error().text());
    std::vector<int64_t> codes(ans.value().cnr_codes.begin(), ans.value().cnr_codes.end());
    base::Status st = edgelist_presence_check(slice, states, ans.value().tomb_gens, codes, absent);
    if (!st.ok()) return base::error(st.error());
  }
  return absent;
}

}  // namespace orvane_engine::ingest
