// The reading of a switch's tables (see bridge_tables.hpp).
#include "switches/bridge_tables.hpp"

#include "address/address.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <memory>
#include <set>

namespace switches {

namespace asio = boost::asio;
using snmp::Oid;
using Kind = snmp::Value::Kind;

namespace {

// The scalars and columns read from each switch. A column OID is a walk's prefix, and a row's
// index is what follows it. For the dot1d Fdb columns that index is the MAC's six parts; for the
// dot1q ones it is an FDB id followed by the MAC.
const Oid sysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
const Oid dot1dBaseBridgeAddress{1, 3, 6, 1, 2, 1, 17, 1, 1, 0};
const Oid dot1dBasePortIfIndex{1, 3, 6, 1, 2, 1, 17, 1, 4, 1, 2};
const Oid dot1dTpFdbPort{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 2};
const Oid dot1dTpFdbStatus{1, 3, 6, 1, 2, 1, 17, 4, 3, 1, 3};
const Oid dot1qTpFdbPort{1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 2};
const Oid dot1qTpFdbStatus{1, 3, 6, 1, 2, 1, 17, 7, 1, 2, 2, 1, 3};
const Oid dot1qVlanFdbId{1, 3, 6, 1, 2, 1, 17, 7, 1, 4, 2, 1, 3};
const Oid ifDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
const Oid ifPhysAddress{1, 3, 6, 1, 2, 1, 2, 2, 1, 6};
const Oid ifName{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 1};
const Oid ipNetToMediaPhysAddress{1, 3, 6, 1, 2, 1, 4, 22, 1, 2};
const Oid ipNetToMediaType{1, 3, 6, 1, 2, 1, 4, 22, 1, 4};
const Oid ipNetToPhysicalPhysAddress{1, 3, 6, 1, 2, 1, 4, 35, 1, 4};
const Oid ipNetToPhysicalState{1, 3, 6, 1, 2, 1, 4, 35, 1, 7};
const Oid vtpVersion{1, 3, 6, 1, 4, 1, 9, 9, 46, 1, 1, 1, 0};
const Oid vtpVlanState{1, 3, 6, 1, 4, 1, 9, 9, 46, 1, 3, 1, 1, 2};
// This is the entry prefix with no column number. lldpColumn appends one, so the walks below go
// under it followed by a column.
const Oid lldpRemEntry{1, 0, 8802, 1, 1, 2, 1, 4, 1, 1};
const Oid lldpRemManAddrIfSubtype{1, 0, 8802, 1, 1, 2, 1, 4, 2, 1, 3};

Oid lldpColumn(std::uint32_t column) {
    Oid oid = lldpRemEntry;
    oid.push_back(column);
    return oid;
}

// dot1dTpFdbStatus and dot1qTpFdbStatus values that count; invalid(2)
// and self(4) do not.
constexpr std::int64_t otherStatus = 1, learnedStatus = 3, mgmtStatus = 5;
// The only vtpVlanState value whose VLAN is read; operationalVlans skips every other state.
constexpr std::int64_t operationalVlanState = 1;
// ipNetToMediaType value whose rows arpFromMediaTable drops.
constexpr std::int64_t invalidMediaType = 2;
// ipNetToPhysicalState values whose rows arpFromPhysicalTable drops.
constexpr std::int64_t invalidPhysicalState = 5, incompletePhysicalState = 7;
// Address type checked in the ARP and LLDP management-address indexes, always together with an
// address length of 4.
constexpr std::uint32_t ipv4AddressType = 1;
// lldpRemSysCapEnabled's BITS: bit 0 is the first octet's top bit.
constexpr std::uint8_t bridgeCapability = 0x80 >> 2, routerCapability = 0x80 >> 4;
// lldpRemPortIdSubtype values whose id is not text.
constexpr std::int64_t macPortId = 3, addressPortId = 4;

// Only an INTEGER gives a number. Counters, gauges, octets and noSuchInstance give nothing, so
// comparing their result with a status code is always unequal.
std::optional<std::int64_t> integerOf(const snmp::Value& v) {
    if (v.kind != Kind::integer) return std::nullopt;
    return v.number;
}

std::optional<std::string> ipv4Of(const Oid& parts) {
    if (parts.size() != 4 || std::ranges::any_of(parts, [](std::uint32_t p) { return p > 0xFF; })) return std::nullopt;
    return addressText((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

// Only single-part indexes (an ifIndex) with an octet value are kept, each name capped. Rows of
// any other shape are skipped.
std::map<std::int64_t, std::string> namesOf(const Column& column) {
    std::map<std::int64_t, std::string> names;
    for (const auto& [index, value] : column)
        if (index.size() == 1 && value.kind == Kind::octets) names[index[0]] = cappedName(value.octets);
    return names;
}

// A row is kept only when its index has one part and its value is an INTEGER above zero. A bridge
// port left out here is later named by its own number.
std::map<std::int64_t, std::int64_t> ifIndexesOf(const Column& column) {
    std::map<std::int64_t, std::int64_t> ports;
    for (const auto& [index, value] : column)
        if (auto ifIndex = integerOf(value); index.size() == 1 && ifIndex && *ifIndex > 0) ports[index[0]] = *ifIndex;
    return ports;
}

// True only for non-empty text with no byte below 0x20. Bytes from 0x80 up pass, so UTF-8 text
// counts as printable.
bool printable(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// One switch's reading: its agent (which knows how to speak to it), its plan, and the tables so far.
class Reader {
public:
    // The address is set first, so every Tables that read returns carries it, even when nothing
    // else was filled.
    Reader(Agent& agent, const Switch& target, const ReadPlan& plan) : agent_(agent), plan_(plan) {
        tables_.address = target.address;
    }

    // The session's cameras' entries asked for again: the last full read
    // still holds while none moved. Nothing when a full read is due.
    asio::awaitable<std::optional<Result<Tables>>> recheck() {
        // Needs plan_.previous to be set; readSwitches calls recheck only then.
        const Tables& previous = *plan_.previous;
        // Only previous entries whose MAC is one of the plan's cameras are asked for. Their
        // positions in this vector are what each RecheckRequest::entries holds.
        std::vector<Learned> entries;
        for (const auto& e : previous.learned)
            if (plan_.cameras.contains(e.mac)) entries.push_back(e);
        std::map<std::size_t, std::int64_t> changed;  // entry -> the bridge port now given, 0 for none
        // Each request belongs to one instance and holds at most maxBindingsPerGet OIDs. Each get
        // therefore goes to one community or context.
        for (auto& request : recheckRequests(entries)) {
            auto values = co_await agent_.get(request.vlan, request.oids);
            if (auto* failed = std::get_if<Failure>(&values)) {
                // Too much for the agent in one request: the walk reads less at once.
                if (failed->kind == Failure::Kind::agentError) co_return std::nullopt;
                // Any other failure ends the recheck with that error. The caller takes it as this
                // round's result and does no full read.
                co_return Result<Tables>(Error{failed->message()});
            }
            // got[i] answers request.oids[i], whose entry is request.entries[i]. For example, an
            // entry at bridge port 7 answered with 9 records 9. An answer that is not an INTEGER,
            // such as noSuchInstance, records 0.
            const auto& got = std::get<std::vector<snmp::Value>>(values);
            for (std::size_t i = 0; i < got.size(); ++i)
                if (integerOf(got[i]) != entries[request.entries[i]].bridgePort)
                    changed[request.entries[i]] = integerOf(got[i]).value_or(0);
        }
        // With fullWhenMoved, any change returns nothing, so the caller does a full read instead.
        if (!changed.empty() && plan_.fullWhenMoved) co_return std::nullopt;
        // Until the next full read: a moved entry at the port the switch now
        // gives, a gone one dropped.
        Tables kept = previous;
        std::vector<Learned> moved;
        for (const auto& [at, bridgePort] : changed) {
            const Learned& before = entries[at];
            // std::erase removes every entry equal to the old one, not just the first.
            std::erase(kept.learned, before);
            // A port of 0 or less drops the entry without a replacement.
            if (bridgePort <= 0) continue;
            Learned now = before;
            now.bridgePort = bridgePort;
            // Uses the ifIndex map saved under the entry's instance: a VLAN-instance entry uses
            // its VLAN's map, bridge and Q-BRIDGE entries use key 0. If no map was saved,
            // operator[] adds an empty one, and the bridge port stands as the port, as addResolved
            // does.
            const auto& ifIndexes = kept.ifIndexOfBridgePort[before.table == Learned::Table::vlanInstance ? before.instance : 0];
            auto ifIndex = ifIndexes.find(bridgePort);
            // For example, bridge port 9 with the map {9→109} gives port 109; with no row for 9 it
            // gives port 9.
            now.port = ifIndex == ifIndexes.end() ? bridgePort : ifIndex->second;
            moved.push_back(now);
        }
        kept.learned.insert(kept.learned.end(), moved.begin(), moved.end());
        co_return Result<Tables>(std::move(kept));
    }

    // The steps run in order: the basics, then Q-BRIDGE, then the per-VLAN or BRIDGE-MIB tables,
    // then names, then the optional tables. Only a failure before names ends the read with an
    // error.
    asio::awaitable<Result<Tables>> read() {
        // Built apart: GCC 12 cannot keep an initializer list's array
        // across a co_await in the same statement.
        std::vector<Oid> first{sysName, dot1dBaseBridgeAddress, vtpVersion};
        // The three scalars go in one get to the switch's own bridge. A failure here becomes the
        // whole switch's error.
        auto basics = co_await agent_.get(std::nullopt, std::move(first));
        if (auto* failed = std::get_if<Failure>(&basics)) co_return Error{failed->message()};
        auto& values = std::get<std::vector<snmp::Value>>(basics);
        // get gives one value per OID, in order. A noSuchObject for any of the three just leaves
        // its field unset.
        if (values[0].kind == Kind::octets) tables_.name = cappedName(values[0].octets);
        if (auto own = values[1].kind == Kind::octets ? macOfBytes(values[1].octets) : std::nullopt)
            tables_.ownMacs.insert(*own);
        // Any INTEGER answer counts; noSuchObject or another kind leaves this false.
        bool cisco = values[2].kind == Kind::integer;  // vtpVersion: a Catalyst, one table per VLAN

        std::vector<Learned> learned;
        // Q-BRIDGE is read on every switch. Only a failed walk stops the read; an empty table does
        // not.
        if (auto failed = co_await readQBridge(learned)) co_return Error{failed->message()};
        bool perVlan = false;
        if (cisco) {
            auto state = co_await walk(vtpVlanState, Syntax::integer);
            // A failed or empty VLAN-state walk leaves perVlan false, so the BRIDGE-MIB table is
            // read instead.
            if (state && !state->empty()) {
                perVlan = true;
                std::optional<Failure> lastFailure;
                // A failed VLAN adds a note, and the remaining VLANs are still read. The read
                // fails only if nothing at all was learned, from Q-BRIDGE or any VLAN; it then
                // uses the last VLAN's failure.
                for (int vlan : operationalVlans(*state)) {
                    auto failed = co_await readVlan(vlan, learned);
                    if (!failed) continue;
                    lastFailure = failed;
                    // fill() takes "%s" before "%d".
                    tables_.notes.push_back(
                        fill(fill(std::string(skippedVlanMessage), failed->brief()), std::to_string(vlan)));
                }
                if (learned.empty() && lastFailure) co_return Error{lastFailure->message()};
            }
        }
        // On a per-VLAN switch, the default bridge's dot1d table is not read.
        if (!perVlan)
            if (auto failed = co_await readBridge(learned)) co_return Error{failed->message()};
        // A switch with no entry from any table is an error, even when every walk succeeded.
        if (learned.empty()) co_return Error{std::string(noForwardingTableMessage)};
        tables_.learned = std::move(learned);

        // These two steps never fail the read; they only fill fields and add notes.
        co_await readNames();
        co_await readOptional();
        co_return std::move(tables_);
    }

private:
    // A walk of the switch's own bridge, or a VLAN's; a walk read in part leaves its line.
    asio::awaitable<std::optional<Column>> walk(const Oid& column, Syntax syntax, VlanInstance vlan = std::nullopt) {
        // A failure goes into failure_, for the caller to return, and yields no rows. A walk read
        // in part still gives its rows, after its reason becomes a note.
        auto walked = co_await agent_.walk(vlan, column, syntax);
        if (auto* failed = std::get_if<Failure>(&walked)) {
            failure_ = *failed;
            co_return std::nullopt;
        }
        auto& done = std::get<Walk>(walked);
        if (!done.partial.empty()) notePartial(done.partial);
        co_return std::move(done.rows);
    }

    // The same reason from several walks gives one note, because an equal line already present is
    // not added again.
    void notePartial(std::string_view why) {
        std::string line = fill(std::string(readInPartMessage), why);
        if (std::ranges::find(tables_.notes, line) == tables_.notes.end()) tables_.notes.push_back(std::move(line));
    }

    // Entries of one bridge instance, bridge ports resolved inside it.
    void addResolved(std::vector<Learned>& into, const std::vector<BridgeEntry>& entries,
                     const std::map<std::int64_t, std::int64_t>& ifIndexes,
                     const std::map<std::int64_t, int>& fdbVlans, std::optional<int> vlan) {
        // The map is saved under the VLAN, or under 0 for the switch's own bridge, so that recheck
        // can resolve moved entries. A later call with the same key replaces it.
        tables_.ifIndexOfBridgePort[vlan.value_or(0)] = ifIndexes;
        for (const auto& e : entries) {
            auto ifIndex = ifIndexes.find(e.bridgePort);
            // Without an entry the bridge port is taken as the ifIndex,
            // which names it on the switches that leave the table out.
            Learned entry{e.mac, ifIndex == ifIndexes.end() ? e.bridgePort : ifIndex->second, vlan};
            entry.bridgePort = e.bridgePort;
            if (vlan) {
                entry.table = Learned::Table::vlanInstance;
                entry.instance = *vlan;
            }
            // Q-BRIDGE marking overrides the VLAN-instance marking above, so the entry's instance
            // is the FDB id.
            if (e.fdb) {
                entry.table = Learned::Table::qBridge;
                entry.instance = *e.fdb;
                // The VLAN comes from vlansOfFdbs when exactly one VLAN uses the FDB id. Otherwise
                // an id in 1..maxVlan is taken as the VLAN itself: FDB 20 with no mapping gives
                // VLAN 20. A larger id leaves vlan unset.
                auto known = fdbVlans.find(*e.fdb);
                if (known != fdbVlans.end())
                    entry.vlan = known->second;
                else if (*e.fdb >= 1 && *e.fdb <= maxVlan)
                    entry.vlan = static_cast<int>(*e.fdb);
            }
            into.push_back(entry);
        }
    }

    // Walks the switch's own dot1dBasePortIfIndex at most once per Reader. A failed walk is cached
    // as an empty map, so every port then keeps its bridge port number.
    asio::awaitable<const std::map<std::int64_t, std::int64_t>*> defaultIfIndexes() {
        if (!defaultIfIndexes_) {
            auto column = co_await walk(dot1dBasePortIfIndex, Syntax::integer);
            defaultIfIndexes_ = column ? ifIndexesOf(*column) : std::map<std::int64_t, std::int64_t>{};
        }
        co_return &*defaultIfIndexes_;
    }

    // Returns a failure only when the port or status walk fails. An empty table, or no counted
    // entries, returns nothing, so BRIDGE-MIB or the VLANs can still give entries. The index has
    // one part (the FDB id) before the MAC, hence skip 1.
    asio::awaitable<std::optional<Failure>> readQBridge(std::vector<Learned>& learned) {
        auto ports = co_await walk(dot1qTpFdbPort, Syntax::integer);
        if (!ports) co_return failure_;
        if (ports->empty()) co_return std::nullopt;
        auto status = co_await walk(dot1qTpFdbStatus, Syntax::integer);
        if (!status) co_return failure_;
        auto entries = forwardingEntries(*ports, *status, 1);
        // The port column is not used after forwardingEntries, so it is released before the next
        // walks.
        ports.reset();
        if (entries.empty()) co_return std::nullopt;
        // A failed FDB-id walk is not fatal: fdbVlans stays empty, and addResolved falls back to
        // the id itself.
        auto fdbIds = co_await walk(dot1qVlanFdbId, Syntax::unsigned32);
        auto fdbVlans = fdbIds ? vlansOfFdbs(*fdbIds) : std::map<std::int64_t, int>{};
        addResolved(learned, entries, *co_await defaultIfIndexes(), fdbVlans, std::nullopt);
        co_return std::nullopt;
    }

    // BRIDGE-MIB's table adds the MACs Q-BRIDGE's did not hold.
    asio::awaitable<std::optional<Failure>> readBridge(std::vector<Learned>& learned) {
        auto ports = co_await walk(dot1dTpFdbPort, Syntax::integer);
        if (!ports) co_return failure_;
        if (ports->empty()) co_return std::nullopt;
        auto status = co_await walk(dot1dTpFdbStatus, Syntax::integer);
        if (!status) co_return failure_;
        // Here the index is the bare MAC, hence skip 0.
        auto entries = forwardingEntries(*ports, *status, 0);
        // MACs already learned from Q-BRIDGE are dropped, so each MAC comes from only one of the
        // two tables.
        std::set<Mac> known;
        for (const auto& e : learned) known.insert(e.mac);
        std::erase_if(entries, [&](const BridgeEntry& e) { return known.contains(e.mac); });
        if (entries.empty()) co_return std::nullopt;
        addResolved(learned, entries, *co_await defaultIfIndexes(), {}, std::nullopt);
        co_return std::nullopt;
    }

    // One VLAN's instance of a Catalyst (community string indexing, or its
    // v3 context): its bridge port numbers are its own, so each is resolved
    // inside it.
    asio::awaitable<std::optional<Failure>> readVlan(int vlan, std::vector<Learned>& learned) {
        auto ports = co_await walk(dot1dTpFdbPort, Syntax::integer, vlan);
        if (!ports) co_return failure_;
        if (ports->empty()) co_return std::nullopt;
        auto status = co_await walk(dot1dTpFdbStatus, Syntax::integer, vlan);
        if (!status) co_return failure_;
        auto entries = forwardingEntries(*ports, *status, 0);
        if (entries.empty()) co_return std::nullopt;
        // Unlike the default bridge, a failed ifIndex walk fails this VLAN. Its port numbers
        // cannot be resolved through another instance's map.
        auto ifIndexes = co_await walk(dot1dBasePortIfIndex, Syntax::integer, vlan);
        if (!ifIndexes) co_return failure_;
        addResolved(learned, entries, ifIndexesOf(*ifIndexes), {}, vlan);
        co_return std::nullopt;
    }

    // ifDescr is walked only when some learned port has no ifName. The note is added when the
    // ifName walk fails, or when ifName came back empty and the ifDescr walk failed.
    asio::awaitable<void> readNames() {
        auto names = co_await walk(ifName, Syntax::octets);
        if (!names) {
            tables_.notes.emplace_back(noPortNamesMessage);
            co_return;
        }
        tables_.ifName = namesOf(*names);
        bool unnamed = std::ranges::any_of(tables_.learned, [&](const Learned& e) { return !tables_.ifName.contains(e.port); });
        if (!unnamed) co_return;
        auto descriptions = co_await walk(ifDescr, Syntax::octets);
        if (descriptions)
            tables_.ifDescr = namesOf(*descriptions);
        else if (tables_.ifName.empty())
            tables_.notes.emplace_back(noPortNamesMessage);
    }

    // Own MACs, ARP and LLDP: the ports are found without them, so a switch
    // that does not answer for them keeps its table.
    asio::awaitable<void> readOptional() {
        // Each interface MAC that parses and differs from Mac{} joins ownMacs. A failed walk adds
        // nothing.
        if (auto macs = co_await walk(ifPhysAddress, Syntax::octets))
            for (const auto& [index, value] : *macs)
                if (auto mac = macOfBytes(value.octets); mac && *mac != Mac{}) tables_.ownMacs.insert(*mac);
        // Once the deadline has passed, the rest is skipped and the tables already read are
        // returned.
        if (agent_.outOfTime()) co_return;
        // ipNetToMediaTable comes first. ipNetToPhysicalTable is walked only when the first
        // answered empty, not when it failed. A failed type or state walk drops no row.
        if (plan_.arp) {
            auto macs = co_await walk(ipNetToMediaPhysAddress, Syntax::octets);
            if (macs && !macs->empty()) {
                auto types = co_await walk(ipNetToMediaType, Syntax::integer);
                tables_.arp = arpFromMediaTable(*macs, types.value_or(Column{}));
            } else if (macs) {
                auto physical = co_await walk(ipNetToPhysicalPhysAddress, Syntax::octets);
                if (physical && !physical->empty()) {
                    auto states = co_await walk(ipNetToPhysicalState, Syntax::integer);
                    tables_.arp = arpFromPhysicalTable(*physical, states.value_or(Column{}));
                }
            }
        }
        if (agent_.outOfTime()) co_return;
        LldpColumns lldp;
        // Capabilities are walked first. A failure or no rows means no neighbours, and the other
        // columns are not walked.
        auto capabilities = co_await walk(lldpColumn(12), Syntax::octets);
        if (!capabilities || capabilities->empty()) co_return;
        lldp.capabilities = std::move(*capabilities);
        struct Wanted {
            Column* into;
            Oid column;
            Syntax syntax;
        };
        const Wanted wanted[] = {{&lldp.portIdSubtype, lldpColumn(6), Syntax::integer},
                                 {&lldp.portId, lldpColumn(7), Syntax::octets},
                                 {&lldp.portDescription, lldpColumn(8), Syntax::octets},
                                 {&lldp.sysName, lldpColumn(9), Syntax::octets},
                                 {&lldp.managementAddresses, lldpRemManAddrIfSubtype, Syntax::integer}};
        // A failed column leaves its member empty, and bridgeNeighbours falls back row by row.
        for (const auto& w : wanted)
            if (auto rows = co_await walk(w.column, w.syntax)) *w.into = std::move(*rows);
        // LLDP numbers local ports as the bridge does (LldpPortNumber).
        const auto& ifIndexes = *co_await defaultIfIndexes();
        // A local port missing from the map is kept as its own number.
        for (auto& [port, neighbour] : bridgeNeighbours(lldp)) {
            auto ifIndex = ifIndexes.find(port);
            tables_.neighbours[ifIndex == ifIndexes.end() ? port : ifIndex->second] = std::move(neighbour);
        }
    }

    Agent& agent_;
    const ReadPlan& plan_;
    Tables tables_;
    Failure failure_;  // the last walk's, when it failed
    // Empty until defaultIfIndexes first runs; it then holds the map, empty on failure.
    std::optional<std::map<std::int64_t, std::int64_t>> defaultIfIndexes_;
};

}  // namespace

std::vector<BridgeEntry> forwardingEntries(const Column& ports, const Column& status, std::size_t skip) {
    std::vector<BridgeEntry> entries;
    for (const auto& [index, value] : ports) {
        if (index.size() != skip + 6) continue;
        auto port = integerOf(value);
        if (!port || *port <= 0) continue;
        // A row with no status is kept. A row with a status is kept only for other, learned or
        // mgmt; a non-INTEGER status is unequal to all three and is dropped.
        if (auto state = status.find(index); state != status.end()) {
            auto code = integerOf(state->second);
            if (code != otherStatus && code != learnedStatus && code != mgmtStatus) continue;
        }
        BridgeEntry entry{.bridgePort = *port};
        if (skip) entry.fdb = index[0];
        bool octets = true;
        for (std::size_t i = 0; i < 6; ++i) {
            octets = octets && index[skip + i] <= 0xFF;
            entry.mac[i] = static_cast<std::uint8_t>(index[skip + i]);
        }
        if (octets) entries.push_back(entry);
    }
    return entries;
}

// The index has two parts, the second being the VLAN. VLANs outside 1..maxVlan, or in the reserved
// range, are skipped, and the set sorts them and removes duplicates.
std::vector<int> operationalVlans(const Column& vlanState) {
    std::set<int> vlans;
    for (const auto& [index, value] : vlanState) {
        if (index.size() != 2 || integerOf(value) != operationalVlanState) continue;
        std::uint32_t vlan = index[1];
        if (vlan < 1 || vlan > maxVlan || (vlan >= firstReservedVlan && vlan <= lastReservedVlan)) continue;
        vlans.insert(static_cast<int>(vlan));
    }
    return {vlans.begin(), vlans.end()};
}

// The index has two parts, the second being the VLAN; the value, of any of three unsigned kinds,
// is the FDB id. Only an id used by exactly one VLAN is mapped: VLANs 10 and 20 both on FDB 1
// leave FDB 1 out.
std::map<std::int64_t, int> vlansOfFdbs(const Column& vlanFdbIds) {
    std::map<std::int64_t, std::set<int>> vlans;
    for (const auto& [index, value] : vlanFdbIds) {
        if (index.size() != 2 || index[1] < 1 || index[1] > maxVlan) continue;
        if (value.kind == Kind::gauge32 || value.kind == Kind::uinteger32 || value.kind == Kind::counter32)
            vlans[value.number].insert(static_cast<int>(index[1]));
    }
    std::map<std::int64_t, int> single;
    for (const auto& [fdb, inFdb] : vlans)
        if (inFdb.size() == 1) single[fdb] = *inFdb.begin();
    return single;
}

// The index is an ifIndex followed by four address parts. A row typed invalid is dropped; one with
// no type row is kept. A MAC that fails to parse or equals Mac{} is skipped. A later row for the
// same address overwrites an earlier one.
std::map<std::string, Mac> arpFromMediaTable(const Column& macs, const Column& types) {
    std::map<std::string, Mac> found;
    for (const auto& [index, value] : macs) {
        if (index.size() != 5) continue;
        if (auto type = types.find(index); type != types.end() && integerOf(type->second) == invalidMediaType) continue;
        auto address = ipv4Of(Oid(index.begin() + 1, index.end()));
        auto mac = macOfBytes(value.octets);
        if (address && mac && *mac != Mac{}) found[*address] = *mac;
    }
    return found;
}

// The index is an ifIndex, an address type, a length and the address. Only rows of type 1 with
// length 4 are read, and invalid or incomplete states drop the row.
std::map<std::string, Mac> arpFromPhysicalTable(const Column& macs, const Column& states) {
    std::map<std::string, Mac> found;
    for (const auto& [index, value] : macs) {
        if (index.size() != 7 || index[1] != ipv4AddressType || index[2] != 4) continue;
        if (auto state = states.find(index); state != states.end()) {
            auto code = integerOf(state->second);
            if (code == invalidPhysicalState || code == incompletePhysicalState) continue;
        }
        auto address = ipv4Of(Oid(index.begin() + 3, index.end()));
        auto mac = macOfBytes(value.octets);
        if (address && mac && *mac != Mac{}) found[*address] = *mac;
    }
    return found;
}

// A remote row's index is the time mark, the local port and the remote index. A management-address
// index adds a type, a length and four address parts, making nine. The first IPv4 address for each
// local port and remote index is kept.
std::map<std::int64_t, Neighbour> bridgeNeighbours(const LldpColumns& lldp) {
    // Rows by (local port, remote index); the time mark only orders changes.
    auto key = [](const Oid& index) { return std::pair<std::uint32_t, std::uint32_t>(index[1], index[2]); };
    auto text = [&](const Column& column, const Oid& index) -> std::string {
        auto found = column.find(index);
        return found != column.end() && found->second.kind == Kind::octets ? found->second.octets : std::string();
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> addresses;
    for (const auto& [index, value] : lldp.managementAddresses) {
        if (index.size() != 9 || index[3] != ipv4AddressType || index[4] != 4) continue;
        if (auto address = ipv4Of(Oid(index.begin() + 5, index.end())))
            addresses.try_emplace(key(index), *address);
    }
    std::map<std::int64_t, Neighbour> neighbours;
    for (const auto& [index, value] : lldp.capabilities) {
        if (index.size() != 3 || value.kind != Kind::octets || value.octets.empty()) continue;
        auto bits = static_cast<std::uint8_t>(value.octets[0]);
        // Only neighbours announcing the bridge or router bit in the first octet are kept. For
        // example, a first octet of 0x28 has both bits set.
        if (!(bits & (bridgeCapability | routerCapability))) continue;
        Neighbour n{.name = cappedName(text(lldp.sysName, index))};
        std::string id = text(lldp.portId, index);
        auto subtype = lldp.portIdSubtype.find(index);
        std::int64_t idKind = subtype != lldp.portIdSubtype.end() ? integerOf(subtype->second).value_or(0) : 0;
        // The port name comes from the port id if it is printable and its subtype is not MAC or
        // address. Otherwise it comes from the description, and failing that from the id read as a
        // MAC.
        if (idKind != macPortId && idKind != addressPortId && printable(id))
            n.port = cappedName(id);
        else if (auto description = text(lldp.portDescription, index); !description.empty())
            n.port = cappedName(description);
        else if (auto mac = macOfBytes(id))
            n.port = macText(*mac);
        if (auto address = addresses.find(key(index)); address != addresses.end()) n.address = address->second;
        // Several neighbours on one local port keep the first in index order, which is the lowest
        // time mark, then the lowest remote index.
        neighbours.try_emplace(index[1], std::move(n));
    }
    return neighbours;
}

// Cuts at maxNameBytes, then steps back over continuation bytes. With a cap of 4, "ab中" (中 in
// bytes 2–4) has continuation bytes at 4 and 3, so it stops at 2 and gives "ab".
std::string cappedName(std::string_view name) {
    if (name.size() <= maxNameBytes) return std::string(name);
    std::size_t end = maxNameBytes;
    // Back over UTF-8 continuation bytes to a character's start.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return std::string(name.substr(0, end));
}

// Bridge and VLAN entries are read as dot1dTpFdbPort followed by the MAC, the VLAN going in the
// request's instance. Q-BRIDGE entries are read as dot1qTpFdbPort, the FDB id, then the MAC.
// Requests come out ordered by instance, with the switch's own bridge first, since an empty
// optional sorts lowest.
std::vector<RecheckRequest> recheckRequests(const std::vector<Learned>& entries) {
    std::map<VlanInstance, std::vector<RecheckRequest>> byInstance;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Learned& e = entries[i];
        VlanInstance vlan;
        Oid oid;
        switch (e.table) {
        case Learned::Table::bridge: oid = dot1dTpFdbPort; break;
        case Learned::Table::vlanInstance:
            oid = dot1dTpFdbPort;
            vlan = static_cast<int>(e.instance);
            break;
        case Learned::Table::qBridge:
            oid = dot1qTpFdbPort;
            oid.push_back(static_cast<std::uint32_t>(e.instance));
            break;
        }
        oid.insert(oid.end(), e.mac.begin(), e.mac.end());
        auto& requests = byInstance[vlan];
        if (requests.empty() || requests.back().oids.size() >= maxBindingsPerGet) requests.push_back({vlan, {}, {}});
        requests.back().oids.push_back(std::move(oid));
        requests.back().entries.push_back(i);
    }
    std::vector<RecheckRequest> all;
    for (auto& [vlan, requests] : byInstance)
        for (auto& request : requests) all.push_back(std::move(request));
    return all;
}

// Version 3 gives a user and an empty community. Any other version gives the community and no
// user.
Access accessOf(const Switch& target) {
    if (target.version == 3) return {.user = target.user};
    return {.community = target.community};
}

// Creates one Agent and one coroutine per switch on the same io_context, and io.run() runs them
// all together. Each switch may keep its even share of maxLookupBytes. The last SwitchRead field
// tells whether a full read was made.
void readSwitches(asio::io_context& io, const std::vector<Switch>& list, const Timing& timing,
                  const std::vector<ReadPlan>& plans, const std::function<void(std::size_t, SwitchRead)>& done) {
    const std::size_t share = switchShareOfBytes(list.size());
    std::vector<std::unique_ptr<Agent>> agents;
    for (std::size_t i = 0; i < list.size(); ++i) {
        asio::ip::udp::endpoint endpoint(asio::ip::address_v4(parseAddress(list[i].address).value_or(0)), timing.port);
        agents.push_back(std::make_unique<Agent>(io, endpoint, timing, accessOf(list[i]), share));
        // The coroutines start only inside io.run(), after the loop. By then every agent exists,
        // and list, plans, agents and done, all taken by reference, outlive the run.
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                Reader reader(*agents[i], list[i], plans[i]);
                // When recheck returns nothing, the full read goes on with the same agent, so both
                // steps share one deadline and one byte share.
                if (plans[i].previous) {
                    auto kept = co_await reader.recheck();
                    if (kept) {
                        done(i, SwitchRead{std::move(*kept), agents[i]->requestsSent(), false});
                        co_return;
                    }
                }
                auto tables = co_await reader.read();
                done(i, SwitchRead{std::move(tables), agents[i]->requestsSent(), true});
            },
            asio::detached);
    }
    io.run();
    // Stopped early, unfinished coroutines stay queued in `io` until it is
    // destroyed; destroying them then touches none of the agents, whose
    // sockets close here.
}

}  // namespace switches
