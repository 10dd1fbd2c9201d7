// HTML as plain text: libxml2's HTML parser reads the document (as browsers
// forgive it: unclosed tags, entities, broken nesting) and calls us for each
// element and each run of text; this file only decides the layout.
//
// The library is loaded by name on the first HTML part, not linked: it and
// the Unicode library it needs would cost every run of INET2VEL and mbox2vel
// their loading, most of which never meet HTML.

#include "rfc822/html.h"

#include <string>
#include <string_view>
#include <vector>

#ifdef VEL_HAVE_LIBXML2

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace {

// ---- the layout ----------------------------------------------------------------

// Lists and quotes nested deeper than this are indented no further.
constexpr int MAX_INDENT = 8;

bool is_any(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Turns the parser's events into text in `out`. Block tags only record what is wanted before the
// next text (want_lines_, space_, marker_), and begin_text() settles those wishes once text really
// comes, so an element without text leaves no line of its own. finish() then tidies the whole
// once, after the last event.
class renderer {
public:
    std::string out;

    // Names are compared exactly, which is enough because libxml2's HTML parser hands over element
    // and attribute names in lower case.
    void start(std::string_view name, const char* const* atts) {
        // Counted, not flagged, because these nest: a title inside the head takes skip_ to 2, and
        // text returns only once both have ended. The list must match the one in end(), or skip_
        // would never come back to 0.
        if (is_any(name, {"script", "style", "head", "title", "template", "noscript", "object", "svg"})) {
            ++skip_;
            return;
        }
        if (skip_) return;
        if (name == "br") {
            line_end();
        } else if (name == "p" || is_any(name, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
            gap(2);
        } else if (name == "pre") {
            gap(2);
            ++pre_;
        } else if (name == "blockquote") {
            gap(2);
            ++quote_;
        } else if (name == "ul" || name == "ol" || name == "menu" || name == "dir") {
            // The outermost list gets an empty line before it, a nested one just a new line. end()
            // pops first and then asks the same question, so both ends of a list are treated
            // alike.
            gap(lists_.empty() ? 2 : 1);
            lists_.push_back({name == "ol", 0});
        } else if (name == "li") {
            gap(1);
            std::string mark(static_cast<std::size_t>(2 * std::min<int>(MAX_INDENT, static_cast<int>(lists_.size()) - 1)), ' ');
            if (!lists_.empty() && lists_.back().ordered)
                mark += std::to_string(++lists_.back().count) + ". ";
            else
                mark += "* ";
            // Kept back, not written: the line ends still owed and the quote marks have to go out
            // before it, and begin_text() knows that order.
            marker_ = mark;
        } else if (name == "hr") {
            gap(1);
            emit_text("----------------------------------------");
            gap(1);
        } else if (name == "tr") {
            gap(1);
            first_cell_ = true;
        } else if (name == "td" || name == "th") {
            // Cells of a row stand on one line with a blank between them; the first needs none, as
            // its row has just begun a line.
            if (!first_cell_) space_ = true;
            first_cell_ = false;
        } else if (name == "a") {
            // Taken before any owed line end or blank is written, so the link's text may begin
            // with those; shows_its_target() strips them before it compares.
            links_.push_back({attr(atts, "href"), out.size()});
        } else if (name == "img") {
            const std::string alt = attr(atts, "alt");
            // Through text(), so that blanks in the description run together like those of the
            // document.
            if (!alt.empty()) text(alt.data(), alt.size());
        } else if (is_any(name, {"div", "table", "dl", "dt", "dd", "address", "section", "article", "header",
                                 "footer", "nav", "aside", "main", "figure", "figcaption", "form", "fieldset",
                                 "center", "caption", "body", "html"})) {
            gap(1);
        }
    }

    void end(std::string_view name) {
        if (is_any(name, {"script", "style", "head", "title", "template", "noscript", "object", "svg"})) {
            // The check keeps a stray end tag from taking the count below zero, which would read
            // as skipping from then on.
            if (skip_) --skip_;
            return;
        }
        if (skip_) return;
        if (name == "p" || is_any(name, {"h1", "h2", "h3", "h4", "h5", "h6"})) {
            gap(2);
        } else if (name == "pre") {
            if (pre_) --pre_;
            gap(2);
        } else if (name == "blockquote") {
            gap(2);
            if (quote_) --quote_;
        } else if (name == "ul" || name == "ol" || name == "menu" || name == "dir") {
            if (!lists_.empty()) lists_.pop_back();
            gap(lists_.empty() ? 2 : 1);
        } else if (name == "a") {
            if (links_.empty()) return;
            const link l = links_.back();
            links_.pop_back();
            if (!shows_its_target(l)) {
                const std::string target = "<" + l.href + ">";
                // A link with text gives "text <target>"; one that wrote nothing, such as an image
                // without a description, gives the target with no blank asked for here.
                if (out.size() > l.at) space_ = true;
                emit_text(target);
            }
        } else if (is_any(name, {"li", "tr", "div", "table", "dl", "dt", "dd", "address", "section", "article",
                                 "header", "footer", "nav", "aside", "main", "figure", "figcaption", "form",
                                 "fieldset", "center", "caption"})) {
            gap(1);
        }
    }

    void text(const char* s, std::size_t n) {
        if (skip_) return;
        // Inside pre, blanks and line ends are kept as they come; CR is dropped so that CR LF
        // makes one line end.
        if (pre_) {
            for (std::size_t i = 0; i < n; ++i) {
                if (s[i] == '\r') continue;
                if (s[i] == '\n') {
                    line_end();
                } else {
                    begin_text();
                    out += s[i];
                }
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
                // A run of blanks only sets the flag, so "a \n b" becomes "a b". The flag is a
                // member, so a run split between two calls still gives one blank. Bytes of a UTF-8
                // no-break space are not among these and pass through as text.
                space_ = true;
                continue;
            }
            begin_text();
            out += c;
        }
    }

    // The text, its lines without trailing blanks, at most one empty line
    // in a row, none at either end.
    std::string finish() {
        std::string t;
        std::size_t empties = 0;
        std::size_t pos = 0;
        // `<=` so that the pass after a final line end is made too; it sees an empty line, which
        // adds nothing. When no line end is left, nl is out.size() and pos ends one beyond it,
        // which stops the loop.
        while (pos <= out.size()) {
            std::size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            std::string_view line(out.data() + pos, nl - pos);
            while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
            if (line.empty()) {
                ++empties;
            } else {
                // The line end is written before a line, never after it, so empty lines at the
                // start and the end drop out. "a\n\n\nb" counts two empties and gives "a\n\nb".
                if (!t.empty()) t.append(empties > 0 ? "\n\n" : "\n");
                empties = 0;
                t.append(line);
            }
            pos = nl + 1;
        }
        // A document without text stays an empty string, with no line end of its own.
        if (!t.empty()) t += '\n';
        return t;
    }

private:
    struct list_state {
        bool ordered;
        // The number last given in this list; each open list has its own, so an outer list goes on
        // counting after a nested one ends.
        int count;
    };
    struct link {
        std::string href;
        std::size_t at;  // where its text begins in `out`
    };
    // Depths of the open elements of each sort, as they may nest.
    int skip_ = 0, pre_ = 0, quote_ = 0;
    std::vector<list_state> lists_;
    std::vector<link> links_;
    std::string marker_;     // a list item's mark, put before its first text
    int want_lines_ = 0;     // line ends wanted before the next text
    bool space_ = false;     // a blank wanted before the next text
    // The next text begins a line, so the quote marks and the item's mark are due; true at first,
    // when `out` is empty.
    bool line_start_ = true;
    bool first_cell_ = true;

    // `atts` is libxml2's array of name and value pointers in turn, ended by a null name, and null
    // itself for an element without attributes. An attribute without a value reads as empty, the
    // same as one that is missing.
    static std::string attr(const char* const* atts, std::string_view name) {
        if (!atts) return {};
        for (; atts[0]; atts += 2)
            if (name == atts[0]) return atts[1] ? atts[1] : "";
        return {};
    }

    // A link whose text is its address (or a mail address, or a place on
    // the same page) needs no address after it.
    bool shows_its_target(const link& l) const {
        const std::string& h = l.href;
        if (h.empty() || h[0] == '#' || h.rfind("javascript:", 0) == 0) return true;
        std::string_view shown = std::string_view(out).substr(std::min(l.at, out.size()));
        while (!shown.empty() && (shown.front() == ' ' || shown.front() == '\n')) shown.remove_prefix(1);
        while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\n')) shown.remove_suffix(1);
        if (shown == h) return true;
        // 7 is the length of "mailto:". A target with more after the address, such as a subject,
        // differs from the text and is shown.
        if (h.rfind("mailto:", 0) == 0 && shown == std::string_view(h).substr(7)) return true;
        return false;
    }

    // The larger wish wins, they are not added: the end of one paragraph and the start of the next
    // both ask for 2, and one empty line results.
    void gap(int lines) { want_lines_ = std::max(want_lines_, lines); }

    void line_end() {
        if (line_start_ && !out.empty() && out.back() == '\n') {
            // Breaks in a row make empty lines, two at most.
            if (out.size() >= 2 && out[out.size() - 2] == '\n') return;
        }
        // A break writes its line end at once, and this takes the place of any gap still owed.
        out += '\n';
        line_start_ = true;
        space_ = false;
        want_lines_ = 0;
    }

    // To be called just before text is appended to `out`. It writes the line ends owed, then
    // either the quote marks and the item's mark or the single blank owed; a blank at the start of
    // a line is dropped.
    void begin_text() {
        if (!out.empty() && want_lines_ > 0) {
            int have = 0;
            // Line ends already there count towards the gap: with "a\n" in `out` and 2 wanted, one
            // more is added. At the very start none are needed.
            for (std::size_t k = out.size(); k > 0 && out[k - 1] == '\n' && have < 2; --k) ++have;
            for (int k = have; k < want_lines_; ++k) out += '\n';
            line_start_ = true;
        }
        want_lines_ = 0;
        if (line_start_) {
            for (int q = 0; q < std::min(quote_, MAX_INDENT); ++q) out += "> ";
            out += marker_;
            marker_.clear();
            line_start_ = false;
            space_ = false;
        } else if (space_) {
            out += ' ';
            space_ = false;
        }
    }

    // For text made here, not read from the document: it is appended as it is, without running
    // blanks together.
    void emit_text(std::string_view s) {
        begin_text();
        out.append(s);
    }
};

// ---- the library ----------------------------------------------------------------

struct xml_api {
    decltype(&::htmlCreatePushParserCtxt) create_push;
    decltype(&::htmlCtxtUseOptions) use_options;
    decltype(&::htmlParseChunk) parse_chunk;
    decltype(&::htmlFreeParserCtxt) free_ctxt;
    decltype(&::xmlInitParser) init_parser;
    decltype(&::xmlSetGenericErrorFunc) set_generic_error;
    decltype(&::xmlSetStructuredErrorFunc) set_structured_error;
};

const xml_api* load_xml_api() {
    // A local static is initialised once, even with several threads arriving together. A failure
    // is remembered too, so a missing library is looked for once per run.
    static const xml_api* const loaded = []() -> const xml_api* {
        void* lib = plat_library_open(VEL_XML2_SONAME);
        if (!lib) return nullptr;
        static xml_api api;
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(plat_library_symbol(lib, name));
            ok = ok && fn != nullptr;
        };
        get(api.create_push, "htmlCreatePushParserCtxt");
        get(api.use_options, "htmlCtxtUseOptions");
        get(api.parse_chunk, "htmlParseChunk");
        get(api.free_ctxt, "htmlFreeParserCtxt");
        get(api.init_parser, "xmlInitParser");
        get(api.set_generic_error, "xmlSetGenericErrorFunc");
        get(api.set_structured_error, "xmlSetStructuredErrorFunc");
        // All or nothing: callers use every pointer without checking it.
        if (!ok) return nullptr;
        // Once, before any thread parses: the library's own tables.
        api.init_parser();
        return &api;
    }();
    return loaded;
}

// The parser's complaints about the HTML of mail are no business of ours.
void quiet(void*, const char*, ...) {}
void quiet_structured(void*, xmlErrorPtr) {}

// `ctx` is the renderer whose address html_to_text() gives the parser as user data.
renderer& of(void* ctx) { return *static_cast<renderer*>(ctx); }

}  // namespace

// When it returns false, `out` is left untouched. `why` may be null. A parser that cannot be
// created is reported as std::bad_alloc, not as false.
bool html_to_text(std::string_view html, bool utf8, std::string& out, std::string* why) {
    const xml_api* x = load_xml_api();
    if (!x) {
        if (why) *why = "the HTML library " VEL_XML2_SONAME " is not installed";
        return false;
    }
    // Errors go to the calling thread's handlers, which the library keeps
    // per thread.
    x->set_generic_error(nullptr, quiet);
    x->set_structured_error(nullptr, quiet_structured);

    // Callbacks left null are not called, so comments and declarations are passed over and no
    // document tree is built.
    htmlSAXHandler sax{};
    sax.startElement = [](void* ctx, const xmlChar* name, const xmlChar** atts) {
        of(ctx).start(reinterpret_cast<const char*>(name), reinterpret_cast<const char* const*>(atts));
    };
    sax.endElement = [](void* ctx, const xmlChar* name) { of(ctx).end(reinterpret_cast<const char*>(name)); };
    sax.characters = [](void* ctx, const xmlChar* s, int n) {
        of(ctx).text(reinterpret_cast<const char*>(s), static_cast<std::size_t>(n));
    };
    // Blanks between elements still part words, so they go the same way as text.
    sax.ignorableWhitespace = sax.characters;
    // The parser hands over the contents of scripts and styles here; text() drops them while skip_
    // is set.
    sax.cdataBlock = sax.characters;
    sax.warning = quiet;
    sax.error = quiet;
    sax.fatalError = quiet;

    renderer r;
    htmlParserCtxtPtr ctxt = x->create_push(&sax, &r, nullptr, 0, nullptr,
                                            utf8 ? XML_CHAR_ENCODING_UTF8 : XML_CHAR_ENCODING_NONE);
    if (!ctxt) throw std::bad_alloc();
    // With `utf8` the caller has already converted the bytes, so a <meta> naming the former set
    // must be ignored or they would be converted twice. NONET keeps the parser off the network.
    x->use_options(ctxt, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                             (utf8 ? HTML_PARSE_IGNORE_ENC : 0));
    // The parser takes lengths as int, so the document goes in by pieces of a size that fits.
    constexpr std::size_t STEP = 1 << 20;
    for (std::size_t at = 0; at < html.size(); at += STEP) {
        const std::size_t n = std::min(STEP, html.size() - at);
        x->parse_chunk(ctxt, html.data() + at, static_cast<int>(n), 0);
    }
    // The empty last call marks the end: the parser then delivers the text it held back and closes
    // the elements still open, so it must come before finish().
    x->parse_chunk(ctxt, nullptr, 0, 1);
    x->free_ctxt(ctxt);
    out = r.finish();
    return true;
}

#else

// Stands in for the parser in a build without libxml2; the mail decoder then stores the HTML as it
// is and notes the reason given here.
bool html_to_text(std::string_view, bool, std::string&, std::string* why) {
    if (why) *why = "this build has no HTML library";
    return false;
}

#endif
