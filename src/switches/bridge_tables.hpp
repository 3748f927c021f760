// Reading one switch's tables through its Agent: which objects (BRIDGE-MIB,
// Q-BRIDGE-MIB, Cisco's per-VLAN instances, interface names and MACs, ARP,
// LLDP), in which order, and what each row means. The decoding of rows is
// pure and public for the tests; readSwitches drives every switch of one
// lookup at once on one io_context run by the calling thread.
#pragma once

#include "common/result.hpp"
#include "switches/agent.hpp"
#include "switches/list.hpp"
#include "switches/mapping.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <set>

namespace switches {

inline constexpr std::string_view noForwardingTableMessage =
    "交换机没给出 MAC 地址表。看看它是不是可网管交换机，这个团体名能不能读它的表。";
inline constexpr std::string_view skippedVlanMessage = "VLAN %d 的表没读到（%s），这个 VLAN 里的摄像机没查。";
inline constexpr std::string_view readInPartMessage = "交换机的表只读到了一部分（%s），查到的插孔可能不全。";
inline constexpr std::string_view noPortNamesMessage = "交换机没给出插孔名字，插孔先用编号表示。";

// Names longer than this are cut (at a character's start): a switch's
// name or a port's is never longer, and a hostile one must not fill memory.
inline constexpr std::size_t maxNameBytes = 255;
// VLAN ids a switch can forward in; Catalyst's 1002–1005 are the FDDI and
// Token Ring defaults, listed on every switch, never in use.
inline constexpr int maxVlan = 4094;
inline constexpr int firstReservedVlan = 1002, lastReservedVlan = 1005;

// A forwarding table's entry before its bridge port is resolved.
struct BridgeEntry {
    Mac mac{};
    std::int64_t bridgePort = 0;
    std::optional<std::int64_t> fdb;  // Q-BRIDGE's filtering database id

    bool operator==(const BridgeEntry&) const = default;
};

// The counted entries of a forwarding table whose index ends in the MAC's
// six octets after `skip` parts (Q-BRIDGE: the FDB id). Statuses other(1),
// learned(3) and mgmt(5) count (port security and static entries are
// cameras too); invalid(2) and self(4) do not; an entry without a status
// counts.
std::vector<BridgeEntry> forwardingEntries(const Column& ports, const Column& status, std::size_t skip);

// The operational VLANs of vtpVlanState (index domain.vlan), in order,
// without the reserved ones and those past 4094.
std::vector<int> operationalVlans(const Column& vlanState);

// Q-BRIDGE's FDB id -> VLAN, from dot1qVlanFdbId (index timeMark.vlan);
// an FDB shared by several VLANs names none.
std::map<std::int64_t, int> vlansOfFdbs(const Column& vlanFdbIds);

// Address -> MAC from ipNetToMediaPhysAddress (index ifIndex.a.b.c.d)
// and ipNetToMediaType (invalid(2) dropped).
std::map<std::string, Mac> arpFromMediaTable(const Column& macs, const Column& types);
// The same from ipNetToPhysicalPhysAddress (index ifIndex.1.4.a.b.c.d)
// and ipNetToPhysicalState (invalid(5) and incomplete(7) dropped).
std::map<std::string, Mac> arpFromPhysicalTable(const Column& macs, const Column& states);

// The LLDP columns read, each indexed timeMark.localPort.remIndex (the
// management addresses by timeMark.localPort.remIndex.subtype.length.address).
struct LldpColumns {
    Column capabilities, portIdSubtype, portId, portDescription, sysName, managementAddresses;
};
// Local port -> neighbour, for neighbours whose enabled capabilities hold
// bridge or router (never a station or phone).
std::map<std::int64_t, Neighbour> bridgeNeighbours(const LldpColumns& lldp);

// At most maxNameBytes, not cutting a UTF-8 character.
std::string cappedName(std::string_view name);

// The most bindings one repeat request asks for: about 40 bytes each, so
// that a request and its answer stay far below a common 1,500-byte frame.
inline constexpr std::size_t maxBindingsPerGet = 30;

// What one switch of one lookup is asked for.
struct ReadPlan {
    bool arp = false;  // some target's MAC is not in the computer's table
    // A repeat read: only the entries of these MACs that the switch's last
    // full read (`previous`) held, each asked for alone; without it, a full read.
    std::optional<Tables> previous;
    std::set<Mac> cameras;
    // When an entry moved or is gone: read in full (else the entry is dropped).
    bool fullWhenMoved = false;
};

// One switch's outcome: its tables or the message of why there are none,
// the datagrams it took, and whether it was read in full.
struct SwitchRead {
    Result<Tables> tables;
    std::size_t requests = 0;
    bool full = true;
};

// The GETs that ask again for these entries: per bridge instance (the
// switch's own, or a Catalyst VLAN's), the OIDs of their port column, at
// most maxBindingsPerGet a request.
struct RecheckRequest {
    VlanInstance vlan;
    std::vector<snmp::Oid> oids;
    std::vector<std::size_t> entries;  // index in the entries given, per OID
};
std::vector<RecheckRequest> recheckRequests(const std::vector<Learned>& entries);

// How this switch of the list is spoken to.
Access accessOf(const Switch& target);

// Reads every switch of `list` at once, each by its plan; `done(i, read)`
// runs (on this thread) as each ends, within its own time budget. Returns
// when all have ended or `io` was stopped (those not ended then are not
// reported).
void readSwitches(boost::asio::io_context& io, const std::vector<Switch>& list, const Timing& timing,
                  const std::vector<ReadPlan>& plans, const std::function<void(std::size_t, SwitchRead)>& done);

}  // namespace switches
