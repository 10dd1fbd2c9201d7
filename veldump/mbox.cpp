// The mbox export: one stored message as a mail reader reads it.
#include "veldump/mbox.h"

#include <set>
#include <string_view>

#include "common/convhelp.h"
#include "veldump/when.h"

namespace {

// A view into the message, so it holds only as long as the message is there unchanged. The field's
// length, not the size of its data, sets the end.
std::string_view field_text(const vel_message& m, std::size_t i) {
    return {reinterpret_cast<const char*>(m.hfield_dat[i].data()), m.hfield[i].length};
}

// Line ends and other control characters in a header value would end the
// header or begin another: blanks instead.
std::string header_safe(std::string_view s) {
    // Each byte is replaced by one blank, so the length stays. Bytes from 0x80 up are left alone,
    // which keeps UTF-8 whole.
    std::string out(s);
    for (char& c : out)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = ' ';
    return out;
}

// Besides the words of a display name this also limits the keys of control lines: neither blank
// nor colon passes, so a key can become part of a header name.
bool atext(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// An ASCII display name as RFC 5322 has it: words as they are, anything else
// quoted.
std::string phrase(std::string_view name) {
    // An empty name, or one with a blank at either end, is quoted, as the blank would otherwise be
    // lost or the name vanish. A dot is not in atext, so "J. Doe" is quoted too.
    bool plain = !name.empty() && name.front() != ' ' && name.back() != ' ';
    for (char c : name) plain = plain && (atext(c) || c == ' ');
    if (plain) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// UTF-8 as RFC 2047 words of at most 75 characters, never splitting a
// character, on folded lines.
std::string encoded_words(std::string_view utf8) {
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // 45 bytes make 60 base64 digits, and the 12 characters around them bring the word to 72.
        // The next full group, 48 bytes, would make 76. The loop below steps back while the next
        // word would start inside a character; it counts on valid UTF-8, where that is at most
        // three steps.
        std::size_t n = utf8.size() - i < 45 ? utf8.size() - i : 45;
        while (i + n < utf8.size() && (static_cast<unsigned char>(utf8[i + n]) & 0xC0) == 0x80) --n;
        // The blank that begins the folded line stands between two encoded words, so a reader
        // drops it and the text joins up again.
        if (!out.empty()) out += "\n ";
        out += "=?UTF-8?B?" + base64_of(utf8.substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

// The text of a message not from Internet mail, in UTF-8 (a byte that does
// not convert becomes U+FFFD).
std::string utf8_of(std::string_view s, plat_charconv* conv) {
    std::string out;
    // Without a converter the bytes are tried as UTF-8.
    for (const text_piece& p : read_text(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), {conv, conv == nullptr, nullptr}))
        if (p.read)
            out += p.bytes;
        else
            for (std::size_t k = 0; k < p.bytes.size(); ++k) out += "\xEF\xBF\xBD";
    return out;
}

// A name or subject of a message not from Internet mail, for a header.
std::string header_words(std::string_view s, plat_charconv* conv, bool name) {
    // Controls are replaced after the conversion, so those that the conversion itself yields are
    // caught as well.
    const std::string u = header_safe(utf8_of(s, conv));
    if (!all_ascii(u)) return encoded_words(u);
    // Only a name needs the quoting of a phrase; a subject is free text and would show the quotes.
    return name ? phrase(u) : u;
}

// A narrow test for the "From " separator line, whose parts are set apart by blanks: one blank
// within the address would shift the date. It asks for an "@" but does not check what stands
// around it.
bool addr_spec(std::string_view s) {
    if (s.empty() || s.find('@') == std::string_view::npos) return false;
    for (char c : s)
        if (c <= ' ' || c > '~' || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == '"') return false;
    return true;
}

std::string_view strip_angles(std::string_view s) {
    if (s.size() >= 2 && s.front() == '<' && s.back() == '>') return s.substr(1, s.size() - 2);
    return s;
}

// The address in a From value: inside its last <...>, or the value itself.
std::string_view address_in(std::string_view value) {
    const std::size_t open = value.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = value.find('>', open);
        if (close != std::string_view::npos) return value.substr(open + 1, close - open - 1);
    }
    return value;
}

// One sender or recipient, put together from up to three stored fields that may come in either
// order around the name.
struct party {
    std::string name;     // as stored
    std::string address;  // an Internet address, "" when none
    std::string ftn;      // a FidoNet address, "" when none
};

// A stored header line's name when it is a header field ("Name:"), else "".
std::string_view header_name(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    // A blank before the colon means that the line is no header field: "Seen at 5: all well" gives
    // "".
    for (std::size_t i = 0; i < colon; ++i)
        if (line[i] <= ' ' || line[i] > '~') return {};
    return line.substr(0, colon);
}

// The keyword of a FidoNet control line ("CHRS: IBMPC 2", "INTL 1:2/3 ...")
// and the rest.
bool kludge_parts(std::string_view line, std::string_view& key, std::string_view& value) {
    // Whichever comes first ends the keyword. In "INTL 1:2/3 4:5/6" that is the blank, so the
    // colons stay in the value.
    const std::size_t end = line.find_first_of(": ");
    key = line.substr(0, end);
    // A line that begins with a blank or a colon has no keyword; mbox_entry then keeps it whole
    // under X-FTN-Kludge.
    if (key.empty()) return false;
    for (char c : key)
        if (!atext(c)) return false;
    value = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return true;
}

// CR, LF and CR LF each become one LF. With `quote_from`, ">" goes before a line that begins with
// "From ", since an mbox reader would take that line for the start of the next message: "A\r\nFrom
// B" becomes "A\n>From B". The text is taken to begin a line, so `out` must be empty or end in a
// line end.
void lf_lines(std::string& out, std::string_view text, bool quote_from) {
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (line_start && quote_from && text.substr(i, 5) == "From ") out += '>';
        if (c == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line_start = true;
        } else {
            out += c;
            line_start = c == '\n';
        }
    }
}

}  // namespace

// One Internet header field of the three kinds is enough, whatever the network type. So when this
// is false the message holds no stored header lines, which mbox_entry builds on.
bool from_internet_mail(const vel_message& m) {
    if (m.from_net.type == NET_INTERNET) return true;
    for (const vel_hfield& f : m.hfield)
        if (f.type == HF_RFC822_HEADER || f.type == HF_RFC822_MSGID || f.type == HF_RFC822_REPLYID) return true;
    return false;
}

std::string mbox_entry(const vel_message& m, const std::vector<std::vector<std::uint8_t>>& texts,
                       const std::string& charset, charset_table& table) {
    const bool internet = from_internet_mail(m);
    // Internet mail goes out in its stored bytes and needs no converter. For other mail conv may
    // be null as well, when the set cannot be converted; names and subjects are then read as
    // UTF-8.
    plat_charconv* conv = internet ? nullptr : table.get(charset);

    std::vector<party> senders, recipients;
    std::string pending_addr, pending_ftn;  // a sender's address comes before its name
    std::string subject, msgid, replyid, replyto;
    std::vector<std::string> ftn_lines;
    // Stored header lines: whole lines, the kept ones in order.
    std::string kept, line;
    std::set<std::string> stored_names;
    bool keeping = false;  // whether the last header line was kept (for its continuations)
    // A mapped header's value, which the continuation lines stored after it
    // belong to (unfolded onto it).
    std::string* folded_into = nullptr;
    const auto end_line = [&]() {
        // Works on a copy and empties `line` first, so every way out leaves it ready for the next
        // stored line.
        std::string l = line;
        line.clear();
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty()) {  // the empty line that ended the stored header
            keeping = false;
            return;
        }
        if (l[0] == ' ' || l[0] == '\t') {
            // The line goes with whatever came before it: a kept header line, or the value of a
            // mapped field. When that was neither, as after a line that is no header field, it is
            // dropped.
            if (keeping)
                kept += l + "\n";
            else if (folded_into)
                *folded_into += l;
            return;
        }
        folded_into = nullptr;
        const std::string_view name = header_name(l);
        keeping = !name.empty();
        if (!keeping) return;
        // Lower case, because header names do not depend on case; `add` looks them up the same
        // way.
        stored_names.insert(ascii_lower_copy(name));
        kept += l + "\n";
    };

    for (std::size_t i = 0; i < m.hfield.size(); ++i) {
        const std::uint16_t type = m.hfield[i].type;
        const std::string_view v = field_text(m, i);
        if (type == HF_RFC822_HEADER) {
            // A header line may be spread over several fields. It is gathered until a field ends
            // in a line feed; "Subj" followed by "ect: x\n" makes one line.
            line.append(v);
            if (!line.empty() && line.back() == '\n') end_line();
            continue;
        }
        // A field of another type ends a line left open. This must come before the resets below,
        // as the line may still belong to the value that folded_into points to.
        if (!line.empty()) end_line();
        keeping = false;
        // Cleared before any push_back below, so the pointer into senders or recipients is never
        // used after the vector has moved its elements.
        folded_into = nullptr;
        switch (type) {
            case HF_SENDER_NETADDR:
                if (m.from_net.type == NET_FIDO && v.size() == VEL_NETADDR_SIZE) {
                    // fido2vel stores the address after the name.
                    if (senders.empty())
                        pending_ftn = fido_addr_text(m.hfield_dat[i].data());
                    else
                        senders.back().ftn = fido_addr_text(m.hfield_dat[i].data());
                } else if (m.from_net.type == NET_INTERNET || internet)
                    pending_addr = std::string(strip_angles(v));
                break;
            case HF_SENDER:
                // The name takes the addresses that came before it, which are then cleared so that
                // the next sender does not get them too.
                senders.push_back({std::string(v), pending_addr, pending_ftn});
                folded_into = &senders.back().name;
                pending_addr.clear();
                pending_ftn.clear();
                break;
            case HF_RECIPIENT:
                recipients.push_back({std::string(v), {}, {}});
                folded_into = &recipients.back().name;
                break;
            case HF_RECIPIENT_NETADDR:
                // The recipient's address follows the name, so it goes to the last one; with no
                // recipient yet it is dropped.
                if (m.to_net.type == NET_FIDO && v.size() == VEL_NETADDR_SIZE && !recipients.empty())
                    recipients.back().ftn = fido_addr_text(m.hfield_dat[i].data());
                else if (m.to_net.type == NET_INTERNET && !recipients.empty())
                    recipients.back().address = std::string(strip_angles(v));
                break;
            case HF_SUBJECT:
                subject = std::string(v);
                folded_into = &subject;
                break;
            case HF_RFC822_MSGID:
                msgid = std::string(v);
                folded_into = &msgid;
                break;
            case HF_RFC822_REPLYID:
                replyid = std::string(v);
                folded_into = &replyid;
                break;
            case HF_REPLYTO:
                replyto = std::string(v);
                folded_into = &replyto;
                break;
            case HF_FIDO_SEENBY: ftn_lines.push_back("X-FTN-SEEN-BY: " + header_safe(v)); break;
            case HF_FIDO_PATH: ftn_lines.push_back("X-FTN-PATH: " + header_safe(v)); break;
            case HF_FIDO_MSGID: ftn_lines.push_back("X-FTN-MSGID: " + header_safe(v)); break;
            case HF_FIDO_REPLY: ftn_lines.push_back("X-FTN-REPLY: " + header_safe(v)); break;
            case HF_FIDO_PID: ftn_lines.push_back("X-FTN-PID: " + header_safe(v)); break;
            case HF_FIDO_FLAGS: ftn_lines.push_back("X-FTN-FLAGS: " + header_safe(v)); break;
            case HF_FIDO_KLUDGE: {
                std::string_view key, value;
                // The keyword becomes part of the header name: "INTL 1:2/3 4:5/6" gives
                // "X-FTN-INTL: 1:2/3 4:5/6".
                if (kludge_parts(v, key, value))
                    ftn_lines.push_back("X-FTN-" + std::string(key) + ": " + header_safe(value));
                else
                    ftn_lines.push_back("X-FTN-Kludge: " + header_safe(v));
                break;
            }
            default: break;
        }
    }
    // The last header line may have no line end, and only this call brings it in.
    if (!line.empty()) end_line();
    // An address with no name after it goes with the name before it.
    if (!pending_addr.empty() && !senders.empty() && senders.back().address.empty())
        senders.back().address = pending_addr;

    const auto mailbox = [&](const party& p) {
        if (internet) {
            const std::string name = header_safe(p.name);
            // With one of the two missing, or both the same, the one there is stands alone without
            // angle brackets.
            if (p.address.empty() || name.empty() || name == p.address) return p.address.empty() ? name : p.address;
            return (all_ascii(name) ? phrase(name) : name) + " <" + header_safe(p.address) + ">";
        }
        return header_words(p.name, conv, true);
    };
    std::string head;
    const auto add = [&](const char* name, const std::string& value) {
        // A line stored with the message wins over one made here, so no header appears twice for
        // that reason. Names added here are not recorded, which is why several Sender lines can
        // follow one another.
        if (stored_names.count(ascii_lower_copy(name))) return;
        head += std::string(name) + ": " + value + "\n";
    };

    // The envelope: the first sender's Internet address.
    std::string envelope = "MAILER-DAEMON";
    if (!senders.empty()) {
        const party& s = senders.front();
        // A sender without an address field may have the whole From value as its name, so the
        // address is looked for there.
        const std::string_view a = s.address.empty() ? address_in(s.name) : std::string_view(s.address);
        if (addr_spec(a)) envelope = std::string(a);
    }
    std::string out = "From " + envelope + " " + asctime_utc(m.hdr.written.time) + "\n";

    if (!senders.empty()) add("From", mailbox(senders.front()));
    for (std::size_t k = 1; k < senders.size(); ++k) add("Sender", mailbox(senders[k]));
    if (!recipients.empty()) {
        std::string to;
        for (const party& r : recipients) to += (to.empty() ? "" : ", ") + mailbox(r);
        add("To", to);
    }
    add("Subject", internet ? header_safe(subject) : header_words(subject, conv, false));
    const std::string date = rfc5322_date(m.hdr.written);
    // An empty date text leaves the line out.
    if (!date.empty()) add("Date", date);
    if (!msgid.empty()) add("Message-ID", header_safe(msgid));
    if (!replyid.empty()) add("In-Reply-To", header_safe(replyid));
    // INET2VEL keeps a Return-Path or a Path value in one field.
    if (!replyto.empty()) add(replyto.front() == '<' ? "Return-Path" : "Path", header_safe(replyto));
    if (!senders.empty() && !senders.front().ftn.empty()) add("X-FTN-From", senders.front().ftn);
    if (!recipients.empty() && !recipients.front().ftn.empty()) add("X-FTN-To", recipients.front().ftn);
    for (const std::string& l : ftn_lines) head += l + "\n";

    std::string body;
    for (const std::vector<std::uint8_t>& t : texts) {
        // Each text begins on a new line, which lf_lines needs to notice a "From " at its very
        // start.
        if (!body.empty() && body.back() != '\n') body += '\n';
        lf_lines(body, std::string_view(reinterpret_cast<const char*>(t.data()), t.size()), true);
    }
    if (!body.empty() && body.back() != '\n') body += '\n';
    if (!internet) {
        // The body is not converted, only labelled: its bytes stay in the message's own set, and
        // that set is named here. Such a message has no stored header lines, so these three are
        // always added.
        const bool ascii = all_ascii(body);
        add("MIME-Version", "1.0");
        add("Content-Type", "text/plain; charset=" + (ascii ? std::string("us-ascii") : mime_charset_name(charset)));
        add("Content-Transfer-Encoding", ascii ? "7bit" : "8bit");
    }
    // The empty line after the kept header lines ends the header. The body is empty or ends in a
    // line end, so the last "\n" leaves an empty line before the next entry.
    out += head + kept + "\n" + body + "\n";
    return out;
}
