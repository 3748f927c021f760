// The neighbour table on Windows: GetIpNetTable2 of iphlpapi.dll, loaded
// from the system directory at the first lookup as the echo layer loads it.
#include "switches/neighbours.hpp"

#include "address/address.hpp"
#include "platform/system_library.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <set>

namespace switches {

namespace {

using GetIpNetTable2Fn = DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*);
using FreeMibTableFn = VOID(WINAPI*)(PVOID);

// The two entry points of iphlpapi.dll. Either one stays null when the library or the function
// cannot be found, and readNeighbours then answers with an empty map.
struct Functions {
    GetIpNetTable2Fn get = nullptr;
    FreeMibTableFn free = nullptr;
};

// Loaded once, at the first call. A function-local static is initialised thread-safely, so lookups
// racing to be first still load the library only once.
const Functions& functions() {
    static const Functions loaded = [] {
        return Functions{platform::systemFunction<GetIpNetTable2Fn>(L"iphlpapi.dll", "GetIpNetTable2"),
                         platform::systemFunction<FreeMibTableFn>(L"iphlpapi.dll", "FreeMibTable")};
    }();
    return loaded;
}

}  // namespace

std::map<std::string, Mac> readNeighbours(const std::vector<std::string>& addresses) {
    const Functions& f = functions();
    if (!f.get || !f.free) return {};
    PMIB_IPNET_TABLE2 table = nullptr;
    // AF_INET asks for IPv4 rows only. A failed call or a null table gives the empty map.
    if (f.get(AF_INET, &table) != NO_ERROR || !table) return {};
    const std::set<std::string> wanted(addresses.begin(), addresses.end());
    std::map<std::string, Mac> found;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IPNET_ROW2& row = table->Table[i];
        // Rows still being resolved, or known to be unreachable, hold no MAC address that can be
        // used.
        if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) continue;
        // Only a six-byte (Ethernet) address fits a Mac.
        if (row.PhysicalAddressLength != 6) continue;
        // The row holds the address in network byte order. ntohl turns it into host order before
        // it becomes text to compare with the wanted dotted quads.
        const std::string address = addressText(ntohl(row.Address.Ipv4.sin_addr.s_addr));
        if (!wanted.contains(address)) continue;
        Mac mac{};
        for (int b = 0; b < 6; ++b) mac[b] = row.PhysicalAddress[b];
        // An all-zero MAC counts as incomplete, as it does in parseProcArp.
        if (mac != Mac{}) found[address] = mac;
    }
    // The table belongs to iphlpapi and goes back through FreeMibTable, once it has been read and
    // before returning.
    f.free(table);
    return found;
}

}  // namespace switches
