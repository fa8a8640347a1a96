/*
 * Judges input rows one at a time and keeps only hashes, line numbers and counters of them. A row
 * that fails checkRow goes to problem and leaves no other trace; one that passes enters the
 * counters and the hash lists. Once the last row is in, finish sorts those lists, turns equal
 * hashes into (line, earlier line) pairs, works out which lines are not sent and takes them off
 * the counters. The describe functions then only read the results, so they belong after finish,
 * which also frees the hash lists that add fills.
 */
#include "check.h"

#include <algorithm>
#include <cstdio>

namespace kq::send {

namespace {

// Limits both the pairs that a message spells out and the trunk-zero lines that add stores; what
// lies beyond it shows as ", ...".
constexpr std::size_t DuplicatesNamed = 3;

// FNV-1a with a final mix. Two different messages share a hash once in
// about 10^13 pairs, far beyond any file kqSend is given.
std::uint64_t hashOf(std::string_view a, std::string_view b = {}) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto add = [&h](std::string_view part) {
        for (const char c : part) {
            // Without the cast a signed char would be sign-extended: byte 0xC3 would flip the
            // upper 56 bits of h too.
            h ^= static_cast<unsigned char>(c);
            h *= 0x100000001b3ULL;
        }
    };
    add(a);
    h ^= 0xFF;  // no byte of UTF-8: "ab"+"c" differs from "a"+"bc"
    h *= 0x100000001b3ULL;
    add(b);
    // A multiplication carries differences only towards higher bits; these shifts bring the high
    // half back down into the low one.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

std::string at(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

}  // namespace

// Stops at the first problem, so a row reports at most one. The recipient is rewritten before the
// text is looked at, so it may already be changed when the text is refused.
std::string checkRow(InputRow& row, const CheckOptions& options, RowCheck& found) {
    sms::Recipient recipient = sms::checkRecipient(
        row.recipient, options.rawRecipients ? sms::Rules::AsWritten : sms::Rules::Normalise);
    // An empty number is the sign of refusal; only then is the problem text used.
    if (recipient.number.empty()) return at(row.line, recipient.problem);
    row.recipient = std::move(recipient.number);
    found.canonical = std::move(recipient.canonical);
    found.trunkZeroDropped = recipient.trunkZeroDropped;
    found.segments = sms::segmentsOf(row.text);
    if (const std::string why = sms::textProblem(row.text, found.segments); !why.empty())
        return at(row.line, why);
    // The limit itself is allowed: with maxSegments 3, a text of 3 parts passes and one of 4 is
    // refused.
    if (options.maxSegments > 0 && found.segments.parts > options.maxSegments)
        return at(row.line, std::to_string(found.segments.parts) + " segments, --max-segments is " +
                                std::to_string(options.maxSegments));
    return "";
}

int Duplicates::firstOf(int line) const {
    // Needs byLine sorted. The 0 sorts before any positive earlier line, so the search lands on
    // the pair of `line` itself if there is one, else on a later line's pair, which the comparison
    // below turns into 0.
    const auto found = std::lower_bound(byLine.begin(), byLine.end(), std::pair<int, int>(line, 0));
    return found != byLine.end() && found->first == line ? found->second : 0;
}

std::vector<int> Duplicates::repeatsOf(int line) const {
    std::vector<int> lines;
    // In byFirst the pairs with one first line stand together, so the walk starts at the first of
    // them and stops at the next group; the result is ascending.
    for (auto it = std::lower_bound(byFirst.begin(), byFirst.end(), std::pair<int, int>(line, 0));
         it != byFirst.end() && it->first == line; ++it)
        lines.push_back(it->second);
    return lines;
}

void InputCheck::add(InputRow& row) {
    RowCheck found;
    const std::string trouble = checkRow(row, options, found);
    if (!trouble.empty()) {
        // A refused row enters neither the counters nor the hash lists, so a later row can't be a
        // duplicate of it or share its key.
        problem(InputError{row.line, trouble});
        return;
    }
    ++rowCount;
    const sms::Segments& length = found.segments;
    textCount[index(length.encoding)] += 1;
    segmentCount[index(length.encoding)] += length.parts;
    // The count is compared before it goes up, and it goes up for every such row, while only the
    // first three lines are stored.
    if (found.trunkZeroDropped && trunkZeroCount++ < static_cast<long>(DuplicatesNamed))
        trunkZeroFirst.push_back(row.line);
    // By the canonical number: "+49...", "0049..." and "49..." are one recipient.
    recipients.push_back(hashOf(found.canonical));
    // The ucs2 bit doubles as the index into textCount and segmentCount when finish takes the
    // message off again.
    seen.push_back(Message{hashOf(found.canonical, row.text), row.line, static_cast<unsigned>(length.parts),
                           length.encoding == sms::Encoding::Ucs2 ? 1u : 0u});
    // Rows without a key stay out of the list, so they never count as having the same key.
    if (row.key) keys.emplace_back(hashOf(*row.key), row.line);
}

void InputCheck::problem(const InputError& error) {
    // Counts past ProblemsKept too, so the total stays exact while the list stays short.
    ++problemTotal;
    if (kept.size() < ProblemsKept) kept.push_back(error);
}

namespace {

// Pairs of (line, the first line of its group) for lines sorted into groups
// by `hash`, then by line.
template <class Item, class Hash, class Line>
std::vector<std::pair<int, int>> repeatsIn(const std::vector<Item>& sorted, Hash hash, Line line) {
    std::vector<std::pair<int, int>> pairs;
    std::size_t first = 0;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (hash(sorted[i]) != hash(sorted[first])) {
            first = i;
            continue;
        }
        pairs.emplace_back(line(sorted[i]), line(sorted[first]));
    }
    return pairs;
}

// Puts byLine in the order firstOf searches in, and rebuilds byFirst from it for repeatsOf. Call
// it whenever byLine was filled anew.
void sortBothWays(Duplicates& duplicates) {
    std::sort(duplicates.byLine.begin(), duplicates.byLine.end());
    duplicates.byFirst.clear();
    duplicates.byFirst.reserve(duplicates.byLine.size());
    for (const auto& [line, first] : duplicates.byLine) duplicates.byFirst.emplace_back(first, line);
    std::sort(duplicates.byFirst.begin(), duplicates.byFirst.end());
}

}  // namespace

void InputCheck::finish(long emptyRows, long emptyColumns) {
    skippedEmpty = emptyRows;
    skippedColumns = emptyColumns;
    std::sort(recipients.begin(), recipients.end());
    // std::unique drops only neighbours that are equal, hence the sort before it.
    distinct = std::unique(recipients.begin(), recipients.end()) - recipients.begin();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<std::uint64_t>().swap(recipients);

    // Messages order by hash, then line, so the first of each group is the earliest line, as
    // repeatsIn expects.
    std::sort(seen.begin(), seen.end());
    repeated.byLine = repeatsIn(seen, [](const Message& m) { return m.hash; }, [](const Message& m) { return m.line; });
    sortBothWays(repeated);
    std::sort(keys.begin(), keys.end());
    keyed.byLine = repeatsIn(keys, [](const auto& k) { return k.first; }, [](const auto& k) { return k.second; });
    sortBothWays(keyed);
    std::vector<std::pair<std::uint64_t, int>>().swap(keys);

    // A line follows the first with its key, else (--dedup) the first with
    // its content, and that one may follow another in turn: always an
    // earlier line, so the walk ends at one that is sent.
    const auto leader = [this](int line) {
        const int byKey = keyed.firstOf(line);
        return byKey != 0 ? byKey : options.dedup ? repeated.firstOf(line) : 0;
    };
    std::vector<int> lines;
    for (const auto& [line, first] : keyed.byLine) lines.push_back(line);
    if (options.dedup)
        for (const auto& [line, first] : repeated.byLine) lines.push_back(line);
    // A line can both share a key and repeat a content. Listed twice it would be taken off
    // messages() twice.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    for (const int line : lines) {
        int sent = leader(line);
        while (const int earlier = leader(sent)) sent = earlier;
        following.byLine.emplace_back(line, sent);
    }
    sortBothWays(following);
    // Not sent, so not counted with what is.
    for (const Message& message : seen) {
        if (following.firstOf(message.line) == 0) continue;
        // Must agree with InputCheck::index: 0 for Gsm, 1 for the other.
        const std::size_t encoding = message.ucs2 ? 1 : 0;
        textCount[encoding] -= 1;
        segmentCount[encoding] -= message.parts;
    }
    std::vector<Message>().swap(seen);
}

std::string describeDuplicates(const Duplicates& duplicates) {
    std::string text = std::to_string(duplicates.size()) + (duplicates.size() == 1 ? " duplicate" : " duplicates");
    text += " (";
    for (std::size_t i = 0; i < duplicates.size() && i < DuplicatesNamed; ++i) {
        if (i > 0) text += ", ";
        text += "line " + std::to_string(duplicates.byLine[i].first) + " repeats line " +
                std::to_string(duplicates.byLine[i].second);
    }
    if (duplicates.size() > DuplicatesNamed) text += ", ...";
    text += ")";
    return text;
}

std::string describeSameKey(const Duplicates& sameKey) {
    std::string text = std::to_string(sameKey.size()) + (sameKey.size() == 1 ? " line" : " lines") +
                       " with an earlier line's key (";
    for (std::size_t i = 0; i < sameKey.size() && i < DuplicatesNamed; ++i) {
        if (i > 0) text += ", ";
        text += "line " + std::to_string(sameKey.byLine[i].first) + " has line " +
                std::to_string(sameKey.byLine[i].second) + "'s";
    }
    if (sameKey.size() > DuplicatesNamed) text += ", ...";
    text += ")";
    return text;
}

namespace {

// "2, 5, 7, ...": the first lines of `count`.
std::string linesNamed(const std::vector<int>& first, long count) {
    std::string text;
    for (std::size_t i = 0; i < first.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(first[i]);
    // `first` may hold fewer lines than `count`: 2, 5 and 7 of 9 give "2, 5, 7, ...".
    if (count > static_cast<long>(first.size())) text += ", ...";
    return text;
}

}  // namespace

std::string describeTrunkZeros(const InputCheck& check) {
    const long count = check.trunkZerosDropped();
    return std::to_string(count) + (count == 1 ? " number had its (0) removed (line " : " numbers had their (0) removed (lines ") +
           linesNamed(check.trunkZeroLines(), count) + ")";
}

std::string describe(const InputCheck& check) {
    std::string text;
    char line[128];
    const auto row = [&](const char* name, long value, const std::string& note = "") {
        // Only the name and the number go through the fixed buffer; the note is appended to the
        // string, so its length has no limit here.
        std::snprintf(line, sizeof line, "%-20s %10ld", name, value);
        text += line;
        if (!note.empty()) text += "  " + note;
        text += '\n';
    };
    row("rows", check.rows());
    row("recipients", check.distinctRecipients(), "distinct");
    const Duplicates& duplicates = check.duplicates();
    std::string named;
    for (std::size_t i = 0; i < duplicates.size() && i < DuplicatesNamed; ++i)
        named += (i > 0 ? ", " : "") + std::to_string(duplicates.byLine[i].first) + " repeats " +
                 std::to_string(duplicates.byLine[i].second);
    if (duplicates.size() > DuplicatesNamed) named += ", ...";
    // Every line in sameKey is a follower as well, so a surplus of followers means that --dedup
    // held back lines of its own.
    if (!named.empty() && check.followers().size() > check.sameKey().size()) named += ", not sent (--dedup)";
    row("duplicates", static_cast<long>(duplicates.size()), named.empty() ? "" : "lines " + named);
    if (const Duplicates& sameKey = check.sameKey(); sameKey.size() > 0) {
        std::string keyed;
        for (std::size_t i = 0; i < sameKey.size() && i < DuplicatesNamed; ++i)
            keyed += (i > 0 ? ", " : "") + std::to_string(sameKey.byLine[i].first) + " has " +
                     std::to_string(sameKey.byLine[i].second) + "'s";
        if (sameKey.size() > DuplicatesNamed) keyed += ", ...";
        row("same key", static_cast<long>(sameKey.size()), "lines " + keyed + ", not sent");
    }
    if (check.emptyRows() > 0) row("empty rows skipped", check.emptyRows());
    if (check.emptyColumns() > 0) row("empty columns", check.emptyColumns(), "at the header's end, ignored");
    if (const long count = check.trunkZerosDropped(); count > 0)
        row("(0) removed", count,
            (count == 1 ? "line " : "lines ") + linesNamed(check.trunkZeroLines(), count) + ", after the country code");
    // From here on the figures leave out followers: 10 rows of which 2 follow others make 8
    // messages.
    row("messages", check.messages(), "to send");
    for (const sms::Encoding encoding : {sms::Encoding::Gsm, sms::Encoding::Ucs2}) {
        const std::string name = std::string(sms::encodingName(encoding)) + " texts";
        row(name.c_str(), check.texts(encoding), std::to_string(check.segments(encoding)) + " segments");
    }
    row("segments", check.segments(), "in total");
    return text;
}

}  // namespace kq::send
