// SPDX-License-Identifier: Apache-2.0
#include "list_database.h"

#include "photon/db/value_text.h"
#include "terminal_text.h"

#include <cstdio>

namespace phabdb {
namespace {

using namespace photon::db;

// The text is built in a 256-byte buffer, so longer output is cut to 255 characters; the values
// must match the pattern's conversions.
std::string format(const char* pattern, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, pattern, values...);
    return buffer;
}

// Direct 24-bit pictures show only their size; others add the palette's entry count and, when set,
// the transparent index in hex, e.g. " picture 16x16 palette 4 transparent 0x3".
std::string describePicture(const Picture& p) {
    if (p.imageType == kImageDirect24)
        return format(" picture %ux%u direct", p.width, p.height);
    std::string text = format(" picture %ux%u palette %zu", p.width, p.height, p.palette.size());
    if (p.transparentIndex)
        text += format(" transparent 0x%x", unsigned(*p.transparentIndex));
    return text;
}

// One line of the tree: index, class, name, then where it sits and what it shows. Names and
// texts come from the database as they are, so they are printed escaped.
std::string describeWidget(const Widget& w) {
    // Indentation is two spaces per level, so a widget at level 2 starts with four spaces; a
    // widget with no index prints "[-]".
    auto index = w.widgetIndex();
    std::string line = std::string(2 * w.level, ' ') +
                       (index ? format("[%u]", *index) : std::string("[-]")) + " " +
                       terminalText(w.className) + " " + terminalText(w.name);
    // Each part is added only when the resource exists and holds the expected kind of value, so
    // widgets without it simply have a shorter line.
    if (const Resource* r = w.find(1007); r && r->pos())
        line += format(" at %d,%d", r->pos()->x, r->pos()->y);
    if (const Resource* r = w.find(1005); r && r->dim())
        line += format(" size %dx%d", r->dim()->width, r->dim()->height);
    if (const Resource* r = w.find(kResourceLabelPicture); r && r->picture())
        line += describePicture(*r->picture());
    // A text holding a newline is left out, so each widget stays on one output line.
    if (const Resource* r = w.find(3011);
        r && r->text() && r->text()->find('\n') == std::string::npos)
        line += " text \"" + terminalText(*r->text()) + "\"";
    return line + "\n";
}

}  // namespace

// The module table comes first, then each module's widget tree in the same order.
std::string listDatabase(const Database& database) {
    std::string out = format("%zu modules\n", database.modules.size());
    for (const Module& m : database.modules)
        out +=
            format("  %-14s offset %8u  size %8u  time %u (%s)\n", terminalText(m.fileName).c_str(),
                   m.offset, m.size, m.timeStamp, utcTimeText(m.timeStamp).c_str());
    for (const Module& m : database.modules) {
        out += "\n" + terminalText(m.fileName) + format(": %zu widgets\n", m.widgets.size());
        for (const Widget& w : m.widgets)
            out += describeWidget(w);
    }
    return out;
}

}  // namespace phabdb
