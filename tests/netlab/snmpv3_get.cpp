// Reads OIDs from an SNMPv3 agent with the v3 codec and peer, for the
// interoperability test against net-snmp's snmpd (test_snmpv3_interop.py):
//
//   snmpv3_get <address> <port> <user> <auth> <authPassword> <priv> <privPassword> <context> <oid>...
//
// auth: none md5 sha sha224 sha256 sha384 sha512; priv: none aes des.
// Each OID is read with its own Get, one after another over one peer; before
// each Get after the first it waits for a line on stdin (so that a test can
// restart the agent in between). Prints one JSON line per Get:
// {"value":"...","engineId":"<hex>","boots":N} or {"problem":"..."}.
#include "switches/v3_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>

namespace {

// A try lasts until waitMillis passes with nothing arriving, because every datagram restarts
// poll's timeout. At most `attempts` tries are made.
constexpr int attempts = 3;
constexpr int waitMillis = 1000;

// Two lowercase digits per byte, high nibble first: 0x80 becomes "80".
std::string hex(const snmp::Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 0xF]};
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Only exact lowercase names match; `out` is untouched when nothing matches.
bool parseAuth(const std::string& text, snmp::AuthProtocol& out) {
    using A = snmp::AuthProtocol;
    const std::pair<const char*, A> names[] = {{"none", A::none},     {"md5", A::md5},       {"sha", A::sha},
                                               {"sha224", A::sha224}, {"sha256", A::sha256}, {"sha384", A::sha384},
                                               {"sha512", A::sha512}};
    for (auto [name, value] : names)
        if (text == name) return out = value, true;
    return false;
}

bool parsePriv(const std::string& text, snmp::PrivProtocol& out) {
    using P = snmp::PrivProtocol;
    const std::pair<const char*, P> names[] = {{"none", P::none}, {"aes", P::aes}, {"des", P::des}};
    for (auto [name, value] : names)
        if (text == name) return out = value, true;
    return false;
}

snmp::Oid parseOid(const std::string& text) {
    snmp::Oid oid;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t dot = text.find('.', at);
        if (dot == std::string::npos) dot = text.size();
        oid.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at, dot - at))));
        at = dot + 1;
    }
    return oid;
}

std::string valueText(const snmp::Value& v) {
    switch (v.kind) {
    case snmp::Value::Kind::octets: return v.octets;
    case snmp::Value::Kind::oid: return snmp::oidText(v.oid);
    case snmp::Value::Kind::noSuchObject: return "noSuchObject";
    case snmp::Value::Kind::noSuchInstance: return "noSuchInstance";
    default: return std::to_string(v.number);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 64 is a usage error; the check requires at least one OID.
    if (argc < 10) {
        std::fprintf(stderr, "usage: snmpv3_get <address> <port> <user> <auth> <authPassword> <priv> <privPassword> <context> <oid>...\n");
        return 64;
    }
    snmp::User user{.name = argv[3], .authPassword = argv[5], .privPassword = argv[7]};
    if (!parseAuth(argv[4], user.auth) || !parsePriv(argv[6], user.priv)) {
        std::fprintf(stderr, "unknown protocol\n");
        return 64;
    }
    std::string context = argv[8];

    // Connecting the UDP socket makes plain send and recv go to the agent alone, and datagrams
    // from other addresses are not received.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (fd < 0 || inet_pton(AF_INET, argv[1], &agent.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&agent), sizeof agent) != 0) {
        std::perror("socket");
        return 1;
    }

    std::random_device random;
    // The salt is built from two 32-bit draws. The msgID is masked to 31 bits, and request IDs
    // start below 0x10000 and are incremented before each Get.
    std::uint64_t salt = (std::uint64_t{random()} << 32) | random();
    snmp::V3Peer peer(user, salt, static_cast<std::int32_t>(random() & 0x7FFFFFFF));
    std::int32_t requestId = static_cast<std::int32_t>(random() & 0xFFFF);

    for (int index = 9; index < argc; ++index) {
        // Every Get after the first waits for one stdin line. The peer keeps its engine across
        // Gets, so after an agent restart the old engine ID and boots go out, and the agent's
        // Reports drive re-discovery or re-sync.
        if (index > 9) {
            std::string line;
            std::getline(std::cin, line);
        }
        using Clock = snmp::V3Peer::Clock;
        auto message = peer.request(snmp::getRequest(++requestId, {parseOid(argv[index])}), context, Clock::now());
        if (!message) {
            std::printf("{\"problem\":%s}\n", quoted(message.error().message).c_str());
            std::fflush(stdout);
            continue;
        }
        std::string line;
        snmp::Bytes outgoing = *message;
        // Each try sends the current message, then reads datagrams until an answer or failure
        // fills `line`, or until poll times out or fails.
        for (int attempt = 0; attempt < attempts && line.empty(); ++attempt) {
            (void)send(fd, outgoing.data(), outgoing.size(), 0);
            pollfd p{.fd = fd, .events = POLLIN};
            while (line.empty() && poll(&p, 1, waitMillis) > 0) {
                snmp::Bytes answer(65535);
                ssize_t n = recv(fd, answer.data(), answer.size(), 0);
                if (n < 0) break;
                answer.resize(static_cast<std::size_t>(n));
                auto step = peer.onAnswer(answer, Clock::now());
                using Kind = snmp::V3Peer::Step::Kind;
                if (step.kind == Kind::answer) {
                    // at(0) throws if the Response has no binding.
                    line = "{\"value\":" + quoted(valueText(step.pdu.bindings.at(0).value)) +
                           ",\"engineId\":\"" + hex(peer.engineId()) + "\",\"boots\":" + std::to_string(peer.boots()) + "}";
                } else if (step.kind == Kind::fail) {
                    line = "{\"problem\":" + quoted(step.problem) + "}";
                } else if (step.kind == Kind::resend) {
                    // The re-encoded message (after discovery or a re-sync) is sent at once, and
                    // it replaces `outgoing`, so later tries repeat it rather than the old
                    // message.
                    outgoing = step.message;
                    (void)send(fd, outgoing.data(), outgoing.size(), 0);
                } else {
                    std::fprintf(stderr, "dropped: %s\n", step.detail.c_str());
                }
            }
        }
        if (line.empty()) {
            std::string silence = peer.onSilence();
            // onSilence gives the crew's message where silence says more; otherwise "no answer" is
            // printed.
            line = "{\"problem\":" + quoted(silence.empty() ? "no answer" : silence) + "}";
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    close(fd);
    return 0;
}
