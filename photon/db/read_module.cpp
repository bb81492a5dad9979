// SPDX-License-Identifier: Apache-2.0
// Reading one module text: the format line, then widget after widget, each with its resources,
// each value decoded by its type word. Every step checks its input against the declared size.
#include <limits>
#include <unordered_set>

#include "photon/db/picture_block.h"
#include "photon/db/value_text.h"
#include "photon/db/widget_db.h"

namespace photon::db {
namespace {

// Walks a module text line by line; multi and pixmap values are taken as counted bytes. Knows
// where it is, so that every error can name the module, line, widget and resource.
class ModuleReader {
  public:
    // `text` holds only this module's bytes, and `base` is their offset in the section, which is
    // added to every error position. The reader keeps views, so text and fileName must outlive it.
    ModuleReader(std::span<const uint8_t> text, std::string_view fileName, std::size_t base)
        : text_(text), fileName_(fileName), base_(base) {}

    // The reader can be used once: pos_ only ever moves forward.
    Result<Module> read();

  private:
    std::optional<Error> readWidget(Module& module);
    std::optional<Error> readResource(Widget& widget, uint32_t number);
    std::optional<Error> readValue(Resource& resource);

    Result<Module> checkWidgetIndices(Module module) const;

    bool atEnd() const { return pos_ == text_.size(); }

    // Whether the next line is `line`, without taking it.
    bool nextLineIs(std::string_view line) const {
        // A line feed must follow `line`, so a text that ends in "0" without one does not match.
        // It then falls through to readWidget, which reports a class name running past the end.
        std::string_view rest(reinterpret_cast<const char*>(text_.data()) + pos_,
                              text_.size() - pos_);
        return rest.size() > line.size() && rest.substr(0, line.size()) == line &&
               rest[line.size()] == '\n';
    }

    // The next line without its line feed; nullopt when the text ends before a line feed.
    std::optional<std::string_view> nextLine() {
        // Set before the search so that an error for a line with no line feed still points at
        // where that line began.
        lineStart_ = pos_;
        lineNumber_ = line_ + 1;
        for (std::size_t i = pos_; i < text_.size(); ++i) {
            if (text_[i] != '\n')
                continue;
            std::string_view line(reinterpret_cast<const char*>(text_.data()) + pos_, i - pos_);
            pos_ = i + 1;
            // line_ counts only complete lines; lineNumber_ took its value from line_ before this
            // increment.
            ++line_;
            return line;
        }
        // pos_ stays where it was when no line feed follows.
        return std::nullopt;
    }

    // The location is built from the current state: the widget and resource are named only while
    // they are set. Without `at`, the error points at the start of the line last begun.
    Error error(std::string what, std::optional<std::size_t> at = std::nullopt) const {
        std::string where =
            "module \"" + std::string(fileName_) + "\", line " + std::to_string(lineNumber_);
        if (!widgetName_.empty())
            where += ", widget \"" + widgetName_ + "\"";
        // No real resource has number 0: the line "0" ends the list and parseUnsigned refuses
        // "00", so 0 can mean no resource.
        if (resourceNumber_ != 0)
            where += ", resource " + std::to_string(resourceNumber_);
        return Error{std::move(what), std::move(where), base_ + at.value_or(lineStart_)};
    }

    // A line that must be there; `what` names it in the error when the text ends first.
    Result<std::string_view> requireLine(std::string_view what) {
        if (auto line = nextLine())
            return *line;
        // Points at pos_, where the unfinished tail starts.
        return error(std::string(what) + " runs past the end of the module text", pos_);
    }

    std::span<const uint8_t> text_;
    std::string_view fileName_;
    std::size_t base_;
    std::size_t pos_ = 0;
    std::size_t lineStart_ = 0;
    std::size_t line_ = 0;        // lines read so far
    std::size_t lineNumber_ = 0;  // the line being read, counting from 1
    std::string widgetName_;
    uint32_t resourceNumber_ = 0;
};

// The module's size is the text length. Widgets follow the format line, and a line "0", if
// present, must be the text's last line.
Result<Module> ModuleReader::read() {
    Module module;
    module.fileName = std::string(fileName_);
    module.size = uint32_t(text_.size());
    auto format = requireLine("the format line");
    if (!format)
        return format.error();
    if (*format != kFormatLine)
        return error("format line is \"" + std::string(*format) + "\", expected \"" +
                     std::string(kFormatLine) + "\"");
    while (!atEnd()) {
        // Tested before readWidget is called, so a class line "0" is always taken as the end of
        // the widgets.
        if (nextLineIs("0")) {
            nextLine();
            if (!atEnd())
                return error(std::to_string(text_.size() - pos_) +
                                 " bytes after the line \"0\" that ends the widgets",
                             pos_);
            break;
        }
        if (auto failure = readWidget(module))
            return *failure;
    }
    widgetName_.clear();
    if (module.widgets.empty())
        return error("module has no widgets");
    // The module is copied into the index check, which returns it unchanged when every index is
    // valid.
    return checkWidgetIndices(module);
}

// The run time puts each widget that carries an index at that place of the application's
// widget table, in the module's share of it: an index must lie within the module's widgets and
// name one widget only, so that no database can place a widget outside the module's share.
Result<Module> ModuleReader::checkWidgetIndices(Module module) const {
    // holder[i] records the widget that took index i, so that a duplicate can name it; widgets
    // without an index are skipped. With 3 widgets, index 3 is refused as outside, and a second
    // widget with index 1 is refused, naming the first.
    std::vector<const Widget*> holder(module.widgets.size(), nullptr);
    for (const Widget& widget : module.widgets) {
        auto index = widget.widgetIndex();
        if (!index)
            continue;
        std::string where = "module \"" + std::string(fileName_) + "\", widget \"" + widget.name +
                            "\", resource " + std::to_string(kResourceWidgetIndex);
        if (*index >= holder.size())
            return Error{"widget index " + std::to_string(*index) + " outside the module's " +
                             std::to_string(holder.size()) + " widgets",
                         where, std::nullopt};
        if (holder[*index] != nullptr)
            return Error{"widget index " + std::to_string(*index) + " also held by widget \"" +
                             holder[*index]->name + "\"",
                         where, std::nullopt};
        holder[*index] = &widget;
    }
    return module;
}

// Reads the class name, nesting level and widget name, one line each, then resources until a line
// "0". Levels describe a tree in preorder: only the first widget has level 1, and each later one
// is at most one deeper than the widget before. After levels 1, 2, 3, the next may be 2, 3 or 4,
// but not 1 or 5.
std::optional<Error> ModuleReader::readWidget(Module& module) {
    // Cleared first so that errors in the class and level lines do not name the previous widget.
    widgetName_.clear();
    resourceNumber_ = 0;
    Widget widget;
    auto className = requireLine("a class name");
    if (!className)
        return className.error();
    if (className->empty())
        return error("empty class name");
    widget.className = std::string(*className);

    auto levelLine = requireLine("the nesting level of a " + widget.className);
    if (!levelLine)
        return levelLine.error();
    // parseUnsigned refuses signs, leading zeros and values above the 32-bit maximum; 0 is refused
    // just below.
    auto level = parseUnsigned(*levelLine, std::numeric_limits<uint32_t>::max());
    if (!level || *level == 0)
        return error("nesting level \"" + std::string(*levelLine) + "\" is not a number from 1 up");
    widget.level = uint32_t(*level);
    uint32_t expectedMax = module.widgets.empty() ? 1 : module.widgets.back().level + 1;
    if (module.widgets.empty() && widget.level != 1)
        return error("the first widget has level " + std::to_string(widget.level) +
                     "; the root must have level 1");
    if (!module.widgets.empty() && widget.level == 1)
        return error("a second root widget (level 1)");
    if (widget.level > expectedMax)
        return error("nesting level " + std::to_string(widget.level) + " skips a level (at most " +
                     std::to_string(expectedMax) + " here)");
    if (widget.level > kMaxNestingLevel)
        return error("nesting level " + std::to_string(widget.level) + " is deeper than " +
                     std::to_string(kMaxNestingLevel) + ", the deepest a module may nest");

    auto name = requireLine("the name of a " + widget.className);
    if (!name)
        return name.error();
    if (name->empty())
        return error("empty widget name");
    widget.name = std::string(*name);
    widgetName_ = widget.name;

    // Numbers must be unique within one widget; the same number may appear in other widgets.
    std::unordered_set<uint32_t> seen;
    for (;;) {
        // Reset so that an error in the number line is not reported against the previous resource.
        resourceNumber_ = 0;
        auto numberLine = requireLine("the resources of the widget");
        if (!numberLine)
            return numberLine.error();
        if (*numberLine == "0")
            break;
        auto number = parseUnsigned(*numberLine, std::numeric_limits<uint32_t>::max());
        if (!number)
            return error("resource number \"" + std::string(*numberLine) + "\" is not a number");
        resourceNumber_ = uint32_t(*number);
        // A set, not a search of the list: a damaged widget may hold very many resources.
        if (!seen.insert(resourceNumber_).second)
            return error("resource stored twice");
        if (auto failure = readResource(widget, resourceNumber_))
            return failure;
    }
    // The widget is appended only once all its resources are read, so widgets.back() is always
    // complete when the next widget's level is checked.
    module.widgets.push_back(std::move(widget));
    return std::nullopt;
}

// A resource is its type word line followed by a value in the form that word selects. Resources
// are kept in the order they are stored.
std::optional<Error> ModuleReader::readResource(Widget& widget, uint32_t number) {
    auto word = requireLine("the type word");
    if (!word)
        return word.error();
    auto type = valueTypeFromWord(*word);
    if (!type)
        return error("unknown type word \"" + std::string(*word) + "\"");
    Resource resource{number, *type, {}};
    if (auto failure = readValue(resource))
        return failure;
    widget.resources.push_back(std::move(resource));
    return std::nullopt;
}

// A pixmap is decoded straight from the bytes at pos_, and the decoder reports how many bytes it
// used. Every other type starts with one value line.
std::optional<Error> ModuleReader::readValue(Resource& resource) {
    std::string_view word = typeWord(resource.type);
    if (resource.type == ValueType::Pixmap) {
        PictureDecode decoded = decodePictureBlock(text_.subspan(pos_));
        // The decoder's errorAt counts from pos_, so it is shifted to a position in the text.
        if (!decoded.error.empty())
            return error(decoded.error, pos_ + decoded.errorAt);
        pos_ += decoded.used;
        resource.value = std::move(decoded.picture);
        return std::nullopt;
    }
    auto line = requireLine("the " + std::string(word) + " value");
    if (!line)
        return line.error();
    auto bad = [&] {
        return error("malformed " + std::string(word) + " value \"" + std::string(*line) + "\"");
    };
    switch (resource.type) {
        case ValueType::String:
        case ValueType::Font:
            // A string or font value is the line as it stands, so it cannot hold a line feed.
            resource.value = std::string(*line);
            return std::nullopt;
        case ValueType::Multi: {
            // The line gives a byte count, and that many bytes are taken at once, line feeds
            // included. The next line is read from the byte right after them. A count of 5 over
            // "ab\ncd" takes all five bytes and adds one to line_.
            auto count = parseUnsigned(*line, std::numeric_limits<uint32_t>::max());
            if (!count)
                return error("malformed byte count \"" + std::string(*line) + "\"");
            // Written as a subtraction so that a count near 2^32 cannot overflow; pos_ never
            // exceeds the text size.
            if (*count > text_.size() - pos_)
                return error("text of " + std::to_string(*count) +
                                 " bytes runs past the end of the module text (" +
                                 std::to_string(text_.size() - pos_) + " bytes left)",
                             pos_);
            const char* start = reinterpret_cast<const char*>(text_.data()) + pos_;
            std::string value(start, std::size_t(*count));
            // Line feeds inside the value are counted so that later errors give the right line
            // number.
            for (char c : value)
                line_ += c == '\n';
            pos_ += std::size_t(*count);
            resource.value = std::move(value);
            return std::nullopt;
        }
        // Pixmaps return above, so reaching this case ends in the malformed-value error.
        case ValueType::Pixmap:
            break;
        default: {
            // Dim, Pos, Crgb, Short, Flag and Data lines are parsed by parseValueLine, which
            // returns nullopt for any other type.
            auto value = parseValueLine(resource.type, *line);
            if (!value)
                return bad();
            resource.value = std::move(*value);
            return std::nullopt;
        }
    }
    return bad();
}

}  // namespace

// baseOffset is the text's offset in the section, so error positions refer to the whole section.
Result<Module> readModuleText(std::span<const uint8_t> text, std::string_view fileName,
                              std::size_t baseOffset) {
    return ModuleReader(text, fileName, baseOffset).read();
}

}  // namespace photon::db
