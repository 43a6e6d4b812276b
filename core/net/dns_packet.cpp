/*
 * Builds and reads the multicast DNS packets with which hosts are announced and found on a LAN.
 * Writing goes through put_name and put_record, which append to a byte buffer; encode_announcement
 * and encode_query assemble header and content with them. A packet is read front to back with
 * read_header, read_questions and read_records, where each section's walk hands on the offset at
 * which the next one starts, and an empty offset stops the walk. All of this rests on
 * read_dns_name, as names have no overall length field and may jump elsewhere in the packet.
 * Nothing is shared between calls.
 */
#include "net/dns_packet.hpp"

#include <algorithm>

namespace varnik::net {

namespace {

using asio::ip::udp;

constexpr std::size_t header_size = 12;
constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flags_authoritative_response = 0x8400;
constexpr std::uint16_t class_in = 1;
constexpr std::uint16_t class_unicast_response =
    0x8000;  // QU bit of a question, cache-flush of a record
constexpr std::size_t max_txt_string = 255;

void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// Our own names only: dotted labels of at most 63 bytes, no empty label.
void put_name(Bytes& out, std::string_view name) {
    // Each pass writes a length byte and one label, so "ab.local" becomes 2, a, b, 5, l, o, c, a,
    // l and the closing 0.
    while (!name.empty()) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    }
    out.push_back(0);
}

// The data's length is written before the data, so callers first build the data in a buffer of its
// own.
void put_record(Bytes& out, std::string_view owner, std::uint16_t type, const Bytes& data) {
    put_name(out, owner);
    put16(out, type);
    put16(out, class_in);
    put32(out, lan_record_ttl_secs);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Callers check beforehand that both bytes lie inside the packet.
std::uint16_t get16(ByteView packet, std::size_t at) {
    return static_cast<std::uint16_t>(packet[at] << 8 | packet[at + 1]);
}

bool same_name(const std::optional<std::string>& read, std::string_view name) {
    // Read names are already in lower case; our own names are lower case by construction.
    return read && *read == name;
}

struct Header {
    std::uint16_t flags = 0;
    std::uint16_t questions = 0;
    std::uint32_t records = 0;  // answers, authorities and additionals alike
};

std::optional<Header> read_header(ByteView packet) {
    if (packet.size() < header_size) {
        return std::nullopt;
    }
    // The three record counts are summed in 32 bits, since together they can reach 196605, more
    // than 16 bits hold.
    return Header{get16(packet, 2), get16(packet, 4),
                  std::uint32_t{get16(packet, 6)} + get16(packet, 8) + get16(packet, 10)};
}

struct Question {
    std::optional<std::string> name;
    std::uint16_t type = 0;
};

struct Record {
    std::optional<std::string> owner;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::size_t data = 0;  // offset of the record data in the packet
    std::size_t data_size = 0;
};

// Walks the question section from `pos`. Returns the questions that could be delimited and moves
// `pos` past them; stops early (with `pos` empty) where the packet cannot be walked further.
std::vector<Question> read_questions(ByteView packet, std::optional<std::size_t>& pos,
                                     std::uint16_t count) {
    std::vector<Question> questions;
    for (std::uint16_t i = 0; i < count && pos; ++i) {
        auto name = read_dns_name(packet, *pos);
        // Type and class take 4 bytes after the name. Without them the start of the next question
        // is unknown, so the walk ends, and the empty `pos` keeps read_records from reading at
        // all.
        if (!name.end || *name.end + 4 > packet.size()) {
            pos.reset();
            break;
        }
        questions.push_back({std::move(name.text), get16(packet, *name.end)});
        pos = *name.end + 4;
    }
    return questions;
}

// Works like read_questions. A count larger than the packet can hold just ends the walk early,
// because each record uses up at least 11 bytes.
std::vector<Record> read_records(ByteView packet, std::optional<std::size_t>& pos,
                                 std::uint32_t count) {
    std::vector<Record> records;
    for (std::uint32_t i = 0; i < count && pos; ++i) {
        auto owner = read_dns_name(packet, *pos);
        if (!owner.end || *owner.end + 10 > packet.size()) {
            pos.reset();
            break;
        }
        const std::size_t at = *owner.end;
        // After the name come type (2 bytes), class (2), time to live (4) and data length (2), so
        // the length sits at offset 8 and the data starts at 10.
        const std::size_t data_size = get16(packet, at + 8);
        if (at + 10 + data_size > packet.size()) {
            pos.reset();
            break;
        }
        records.push_back(
            {std::move(owner.text), get16(packet, at), get16(packet, at + 2), at + 10, data_size});
        pos = at + 10 + data_size;
    }
    return records;
}

// The top bit of a record's class is the cache-flush flag, so both 0x0001 and 0x8001 count as
// class IN.
bool is_in_class(const Record& record) {
    return (record.klass & ~class_unicast_response) == class_in;
}

// A name inside a record's data, which must end within that data.
std::optional<std::string> name_in_data(ByteView packet, const Record& record, std::size_t at) {
    auto name = read_dns_name(packet, at);
    // `name.end` marks the end of the name's own bytes, so a compressed name passes even when its
    // pointer leads outside this record's data.
    if (!name.end || *name.end > record.data + record.data_size) {
        return std::nullopt;
    }
    return std::move(name.text);
}

struct TxtFields {
    std::optional<std::string> id;
    std::string name;
};

// The "id=" and "name=" strings of a TXT record (keys without regard to case); nothing when its
// strings overrun the record.
std::optional<TxtFields> read_txt(ByteView packet, const Record& record) {
    TxtFields fields;
    std::size_t pos = record.data;
    const std::size_t end = record.data + record.data_size;
    while (pos < end) {
        const std::size_t size = packet[pos];
        if (pos + 1 + size > end) {
            return std::nullopt;
        }
        const auto text = as_text(packet.subspan(pos + 1, size));
        const auto key_is = [&](std::string_view key) {
            // The size check comes first, since std::equal reads key.size() characters of `text`.
            // Only the packet's side is folded, so keys must be passed in lower case.
            return text.size() >= key.size() &&
                   std::equal(key.begin(), key.end(), text.begin(), [](char k, char c) {
                       return k == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
                   });
        };
        if (key_is("id=") && !fields.id) {
            fields.id = std::string(text.substr(3));
        } else if (key_is("name=")) {
            fields.name = std::string(text.substr(5));
        }
        pos += 1 + size;
    }
    return fields;
}

}  // namespace

std::string_view to_text(DnsPacketError error) {
    switch (error) {
        case DnsPacketError::InvalidLanId:
            return "the LAN session name is not 8 lower-case hexadecimal digits";
        case DnsPacketError::NoHostCandidate:
            return "there is no host address to announce";
        case DnsPacketError::TxtStringTooLong:
            break;
    }
    return "a TXT string is longer than 255 bytes";
}

// Each byte gives two digits, high half first: 0x0a 0xff 0x01 0x20 becomes "0aff0120".
std::string make_lan_id(const net::SessionId& session_id) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < 4; ++i) {
        id.push_back(digits[session_id[i] >> 4]);
        id.push_back(digits[session_id[i] & 0x0f]);
    }
    return id;
}

bool is_valid_lan_id(std::string_view lan_id) {
    return lan_id.size() == 8 && std::all_of(lan_id.begin(), lan_id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    // text[end] is the first byte left out; while it continues a sequence, the cut falls inside
    // that character, so move the cut back to before its lead byte.
    std::size_t end = max_bytes;
    // With the two bytes 0xc3 0xa9 and a limit of 1, text[1] is a continuation byte, so the cut
    // moves to 0 and the character is dropped whole.
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xc0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

std::expected<Bytes, DnsPacketError> encode_announcement(
    std::string_view lan_id, std::string_view device_name,
    std::span<const net::Candidate> host_candidates) {
    // This check also meets put_name's precondition: eight hexadecimal digits form one non-empty
    // label without a dot.
    if (!is_valid_lan_id(lan_id)) {
        return std::unexpected(DnsPacketError::InvalidLanId);
    }
    std::vector<udp::endpoint> addresses;
    for (const auto& candidate : host_candidates) {
        if (candidate.kind == net::CandidateKind::Host && addresses.size() < max_lan_addresses) {
            addresses.push_back(candidate.address);
        }
    }
    if (addresses.empty()) {
        return std::unexpected(DnsPacketError::NoHostCandidate);
    }
    const std::string instance = std::string(lan_id) + "." + std::string(lan_service_type);
    const std::string host = std::string(lan_id) + ".local";

    Bytes txt;
    for (const std::string& entry :
         {std::string("v=1"), "id=" + std::string(lan_id),
          "name=" + std::string(cut_utf8(device_name, max_lan_device_name_bytes))}) {
        // With device names cut to 100 bytes the longest entry is 105 bytes; the check protects
        // the single length byte below should that limit grow.
        if (entry.size() > max_txt_string) {
            return std::unexpected(DnsPacketError::TxtStringTooLong);
        }
        txt.push_back(static_cast<std::uint8_t>(entry.size()));
        txt.insert(txt.end(), entry.begin(), entry.end());
    }

    Bytes out;
    put16(out, 0);  // identifier
    put16(out, flags_authoritative_response);
    put16(out, 0);  // questions
    // PTR, SRV and TXT plus one record per address, so two addresses give 5. The count must match
    // the put_record calls below, as a reader relies on it to know how many records follow.
    put16(out, static_cast<std::uint16_t>(3 + addresses.size()));
    put16(out, 0);  // authorities
    put16(out, 0);  // additionals

    Bytes ptr;
    put_name(ptr, instance);
    put_record(out, lan_service_type, dns_type::ptr, ptr);

    Bytes srv;
    put16(srv, 0);  // priority
    put16(srv, 0);  // weight
    // An SRV record holds one port, which parse_announcements pairs with every address of the
    // target.
    put16(srv, addresses.front().port());
    put_name(srv, host);
    put_record(out, instance, dns_type::srv, srv);

    put_record(out, instance, dns_type::txt, txt);

    for (const auto& address : addresses) {
        Bytes data;
        if (address.address().is_v4()) {
            const auto bytes = address.address().to_v4().to_bytes();
            data.assign(bytes.begin(), bytes.end());
            put_record(out, host, dns_type::a, data);
        } else {
            const auto bytes = address.address().to_v6().to_bytes();
            data.assign(bytes.begin(), bytes.end());
            put_record(out, host, dns_type::aaaa, data);
        }
    }
    return out;
}

Bytes encode_query() {
    Bytes out;
    put16(out, 0);  // identifier
    put16(out, 0);  // flags: standard query
    put16(out, 1);  // one question
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put_name(out, lan_service_type);
    put16(out, dns_type::ptr);
    // Written as 0x8001. The whole query is 36 bytes: 12 for the header, 20 for the name, 4 for
    // type and class.
    put16(out, class_unicast_response | class_in);
    return out;
}

bool is_service_query(ByteView packet) {
    const auto header = read_header(packet);
    if (!header || (header->flags & flag_response) != 0) {
        return false;
    }
    std::optional<std::size_t> pos = header_size;
    const auto questions = read_questions(packet, pos, header->questions);
    return std::any_of(questions.begin(), questions.end(), [](const Question& q) {
        return q.type == dns_type::ptr && same_name(q.name, lan_service_type);
    });
}

std::vector<LanHost> parse_announcements(ByteView packet) {
    const auto header = read_header(packet);
    if (!header || (header->flags & flag_response) == 0) {
        return {};
    }
    std::optional<std::size_t> pos = header_size;
    (void)read_questions(packet, pos, header->questions);
    const auto records = read_records(packet, pos, header->records);

    // PTR records name the instances first; SRV, TXT and address records are looked up per
    // instance afterwards, so the order of records within the packet does not decide whether a
    // host is found.
    std::vector<std::string> instances;
    for (const auto& record : records) {
        if (record.type != dns_type::ptr || !is_in_class(record) ||
            !same_name(record.owner, lan_service_type)) {
            continue;
        }
        auto instance = name_in_data(packet, record, record.data);
        if (instance &&
            std::find(instances.begin(), instances.end(), *instance) == instances.end()) {
            instances.push_back(std::move(*instance));
        }
    }

    std::vector<LanHost> hosts;
    for (const auto& instance : instances) {
        std::optional<std::uint16_t> port;
        std::optional<std::string> target;
        std::optional<TxtFields> txt;
        for (const auto& record : records) {
            if (!is_in_class(record) || !same_name(record.owner, instance)) {
                continue;
            }
            // Priority, weight and port take 6 bytes and the shortest target name one more, hence
            // at least 7.
            if (record.type == dns_type::srv && !port && record.data_size >= 7) {
                target = name_in_data(packet, record, record.data + 6);
                // The port is set only along with a readable target. An SRV record with a
                // malformed target thus leaves room for a later one, and a set port means that
                // `target` holds a value.
                if (target) {
                    port = get16(packet, record.data + 4);
                }
            } else if (record.type == dns_type::txt && !txt) {
                txt = read_txt(packet, record);
            }
        }
        if (!port || !txt || !txt->id) {
            continue;
        }
        LanHost host{*txt->id, txt->name, {}};
        // Addresses hang on the SRV target, not on the instance name. A host for which none match
        // is still returned, with an empty address list.
        for (const auto& record : records) {
            if (!is_in_class(record) || !same_name(record.owner, *target)) {
                continue;
            }
            udp::endpoint address;
            if (record.type == dns_type::a && record.data_size == 4) {
                asio::ip::address_v4::bytes_type bytes;
                std::copy_n(packet.begin() + record.data, 4, bytes.begin());
                address = udp::endpoint(asio::ip::address_v4(bytes), *port);
            } else if (record.type == dns_type::aaaa && record.data_size == 16) {
                asio::ip::address_v6::bytes_type bytes;
                std::copy_n(packet.begin() + record.data, 16, bytes.begin());
                address = udp::endpoint(asio::ip::address_v6(bytes), *port);
            } else {
                continue;
            }
            if (std::find(host.addresses.begin(), host.addresses.end(), address) ==
                host.addresses.end()) {
                host.addresses.push_back(address);
            }
        }
        hosts.push_back(std::move(host));
    }
    return hosts;
}

// Follows labels and pointers from `offset`, building up the lower-case text. The result's `text`
// is set only when the closing zero byte is reached, while `end` is set at the first pointer or at
// that zero byte, whichever comes first. A name that fails after a pointer therefore still tells
// the caller where to go on.
DnsName read_dns_name(ByteView packet, std::size_t offset) {
    DnsName name;
    std::string text;
    std::size_t pos = offset;
    int hops = 0;
    for (;;) {
        // Also catches pointers that lead outside the packet, as the jump below does not check its
        // target.
        if (pos >= packet.size()) {
            return name;
        }
        const std::uint8_t length = packet[pos];
        if (length == 0) {
            // After a pointer `pos` is somewhere else in the packet, so an end set earlier must
            // stay.
            if (!name.end) {
                name.end = pos + 1;
            }
            name.text = std::move(text);
            return name;
        }
        if ((length & 0xc0) == 0xc0) {
            if (pos + 1 >= packet.size()) {
                return name;
            }
            if (!name.end) {
                name.end = pos + 2;  // the name's own bytes end with its first pointer
            }
            if (++hops > max_dns_pointer_hops) {
                return name;  // also how loops end
            }
            // The low 6 bits and the next byte form a 14-bit offset from the packet's start: 0xc0
            // 0x0c leads to 12, right behind the header.
            pos = static_cast<std::size_t>(length & 0x3f) << 8 | packet[pos + 1];
            continue;
        }
        if (length > max_dns_label_bytes || pos + 1 + length > packet.size()) {
            // 0x40 and 0x80 prefixes are label types nobody defines for this use: the length of
            // what follows is unknown.
            return name;
        }
        if (!text.empty()) {
            text.push_back('.');
        }
        for (std::size_t i = pos + 1; i <= pos + length; ++i) {
            const char c = static_cast<char>(packet[i]);
            text.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        }
        pos += 1 + length;
    }
}

}  // namespace varnik::net
