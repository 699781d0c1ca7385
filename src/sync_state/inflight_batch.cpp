/*
 * Turns batches posted to the service into a JSON file and back, and finds their rows again among
 * records rendered from the log. A batch has two forms: with its TSV rows in full, or, after
 * confirm(), with each table's byte count and first row beside its batch id. batch_records_covered
 * and find_batch_records take either form, while replay_entry_ends_at needs the short one. All
 * matching goes through a render callback that must append a record's lines to the string it gets,
 * not overwrite it. Reading a file checks only its shape; that the content belongs to a run is the
 * separate work of check_inflight_batches_of_run.
 */
#include "sync_state/inflight_batch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basics/text.hpp"
#include "cloud/ingest_replies.hpp"
#include "files/atomic_file.hpp"
#include "sync_state/state_files.hpp"

namespace velmora {

namespace {

// A missing member, a member of another type and a body that is no object all give an empty view,
// so callers cannot tell them from an empty string. The view points into body and is valid only
// while that member stays unchanged.
std::string_view string_member(const Json& body, const char* key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

}  // namespace

// Empty once confirm() has erased the rows. A view taken before that call dangles after it.
std::string_view InflightBatch::datapoints_tsv() const {
    return string_member(body, "datapoints_tsv");
}

std::string_view InflightBatch::histograms_tsv() const {
    return string_member(body, "histograms_tsv");
}

// A second call changes nothing more: a table without its _tsv member is passed over, so the byte
// count from the first call stays. For rows "k\t1\nk\t2\n" the body ends up with a length of 8 and
// the first row "k\t1\n", line feed included.
void InflightBatch::confirm() {
    confirmed = true;
    if (!body.is_object()) return;
    for (const char* table : {"datapoints", "histograms"}) {
        const std::string tsv_key = std::string(table) + "_tsv";
        auto it = body.find(tsv_key);
        if (it == body.end() || !it->is_string()) continue;
        const std::string& rows = it->get_ref<const std::string&>();
        const auto bytes = rows.size();
        // The first row tells a log that lost its tail inside this batch
        // from one compacted past it: the length and id alone cannot.
        std::string first_line = rows.substr(0, rows.find('\n') + 1);
        // rows refers to the string destroyed here, so its length and first row had to be copied
        // out before.
        body.erase(tsv_key);
        body[std::string(table) + "_bytes"] = bytes;
        // Rows without a line feed make find return npos, and npos + 1 is 0, so first_line is
        // empty and no member is written. find_batch_records then tries such a table only at the
        // record it starts from.
        if (!first_line.empty()) body[std::string(table) + "_first_line"] = std::move(first_line);
    }
}

// The counts in records replace the stored ones and are not added to them, so the caller passes
// running totals. If the entry holds 80 bytes of datapoints and 50 of histograms, folding in a
// batch with 40 bytes of datapoints and no histograms leaves 40 and 50.
void InflightBatch::add_replayed(const InflightBatch& batch, Replayed records) {
    InflightBatch short_form = batch;
    if (!short_form.confirmed) short_form.confirm();
    // Has to be worked out before replayed is set below, since it asks whether anything was folded
    // in earlier.
    const bool first = !replayed || !body.is_object();
    confirmed = true;
    // One key serves both tables. A table kept from an earlier batch is later hashed with the key
    // set here, so the batches folded into one entry must share their storage key.
    storage_key = batch.storage_key;
    replayed = records;
    // The first batch hands over its whole body. Later ones update only the three members of each
    // table, so members such as run_id stay those of the first batch.
    if (first) {
        body = std::move(short_form.body);
        return;
    }
    if (!short_form.body.is_object()) return;
    for (const char* table : {"datapoints", "histograms"}) {
        const std::string prefix(table);
        auto bytes = short_form.body.find(prefix + "_bytes");
        // A length of 0 means this batch had no rows for the table, and overwriting would lose the
        // position an earlier batch recorded.
        if (bytes == short_form.body.end() || !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() == 0)
            continue;
        // The three members describe one text and move together. One that the new batch lacks is
        // erased, so an older first row or id does not end up beside a newer length.
        for (const char* member : {"_batch_id", "_bytes", "_first_line"}) {
            auto it = short_form.body.find(prefix + member);
            if (it != short_form.body.end())
                body[prefix + member] = *it;
            else
                body.erase(prefix + member);
        }
    }
}

namespace {

// The tab is part of the test so that a longer key with the same beginning does not pass: with key
// "ab", the row "ab\t1" matches, but "abc\t1" and a bare "ab" do not.
bool starts_with_key(std::string_view row, std::string_view key) {
    return row.size() > key.size() && row.substr(0, key.size()) == key && row[key.size()] == '\t';
}

// Whether every row of `rows` (lines, the last one maybe without its line
// feed) starts with `key` and a tab.
bool all_rows_of_key(std::string_view rows, std::string_view key) {
    // Empty text has no rows and passes. A blank line between rows counts as a row without the key
    // and fails. A final line feed adds no row, because start then equals the size and the loop
    // ends.
    std::size_t start = 0;
    while (start < rows.size()) {
        const auto end = rows.find('\n', start);
        if (!starts_with_key(rows.substr(start, end == std::string_view::npos ? end : end - start), key))
            return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

// Why the table `prefix` of an unconfirmed entry's body cannot be posted,
// if it cannot: rows that are text of the entry's key, and their batch id.
std::optional<std::string> unsendable_table(const InflightBatch& batch, const std::string& prefix,
                                            bool optional) {
    const Json& body = batch.body;
    auto rows = body.find(prefix + "_tsv");
    auto id = body.find(prefix + "_batch_id");
    if (optional && rows == body.end() && id == body.end()) return std::nullopt;
    // For the optional table both absent was accepted above, so one absent is a mismatch. The
    // required table must have its id but may lack its rows: text then stays empty, and the id has
    // to be that of empty text.
    if ((optional && rows == body.end()) || id == body.end())
        return prefix + "_tsv comes without " + prefix + "_batch_id or the other way round";
    std::string_view text;
    if (rows != body.end()) {
        if (!rows->is_string()) return prefix + "_tsv is not text";
        text = rows->get_ref<const std::string&>();
    }
    if (!all_rows_of_key(text, batch.storage_key))
        return "a row of " + prefix + "_tsv does not start with the storage key and a tab";
    // The id is computed with this table name, not with the member prefix. batch_records_covered
    // and replay_entry_ends_at use the same two names, and the ids match only while all three
    // places agree.
    const char* table = prefix == "datapoints" ? "datapoints_raw" : "histograms_raw";
    if (!id->is_string() || id->get_ref<const std::string&>() != ingest_batch_id(batch.storage_key, table, text))
        return prefix + "_batch_id is not the id of its rows";
    return std::nullopt;
}

}  // namespace

// Stops at the first entry that fails and numbers it from 1, as in "batch 2 of 3".
Status check_inflight_batches_of_run(const InflightBatches& batches, std::string_view run_id) {
    for (std::size_t i = 0; i < batches.batches.size(); ++i) {
        const InflightBatch& batch = batches.batches[i];
        auto fail = [&](const std::string& why) {
            return Error::msg(fmt::format("batch {} of {}: {}", i + 1, batches.batches.size(), why));
        };
        // A confirmed entry has no rows left to hash, so only the first rows it kept are held
        // against its key. A table without a first row passes.
        if (batch.confirmed) {
            for (const char* member : {"datapoints_first_line", "histograms_first_line"}) {
                auto first = batch.body.find(member);
                if (first == batch.body.end()) continue;
                if (!first->is_string() || !starts_with_key(first->get_ref<const std::string&>(), batch.storage_key))
                    return fail(std::string(member) + " does not start with the storage key and a tab");
            }
            continue;
        }
        if (string_member(batch.body, "run_id") != run_id) return fail(fmt::format("its body is not run {}'s", run_id));
        for (auto [prefix, optional] : {std::pair{"datapoints", false}, std::pair{"histograms", true}})
            if (auto why = unsendable_table(batch, prefix, optional)) return fail(*why);
    }
    return ok_status();
}

Json inflight_batches_to_json(const InflightBatches& batches) {
    Json list = Json::array();
    for (const auto& b : batches.batches) {
        Json entry = Json::object();
        entry["storage_key"] = b.storage_key;
        entry["scalar_chunks"] = b.scalar_chunks;
        entry["histogram_records"] = b.histogram_records;
        entry["confirmed"] = b.confirmed;
        if (b.replayed) {
            Json replayed = Json::object();
            replayed["scalar_records"] = b.replayed->scalar_records;
            replayed["histogram_records"] = b.replayed->histogram_records;
            entry["replayed"] = std::move(replayed);
        }
        // body must remain the last member of an entry, and batches the last of the file:
        // text_before_last_body finds the place of the last body by counting bytes back from the
        // end.
        entry["body"] = b.body;
        list.push_back(std::move(entry));
    }
    Json out = Json::object();
    out["run_id"] = batches.run_id;
    out["batches"] = std::move(list);
    return out;
}

namespace {

// The file's text up to where the last batch's body goes, when that body is
// given as its text: everything goes through the JSON writer with a null in
// its place, which the text then replaces. The file ends in ..."body":null}]}
// whatever comes before.
constexpr std::string_view kNullBodyTail = "null}]}";
constexpr std::string_view kBodyTail = "}]}";

// The list must not be empty, since back() is taken. The last batch is rebuilt field by field with
// a null body, so its large body is not copied; a field added to InflightBatch has to be passed on
// here too.
std::string text_before_last_body(const InflightBatches& batches) {
    InflightBatches head{batches.run_id, {}};
    head.batches.reserve(batches.batches.size());
    for (std::size_t i = 0; i + 1 < batches.batches.size(); ++i) head.batches.push_back(batches.batches[i]);
    const InflightBatch& last = batches.batches.back();
    head.batches.push_back(InflightBatch{Json(), last.storage_key, last.scalar_chunks, last.histogram_records,
                                         last.confirmed, last.replayed});
    std::string text = json_compact(inflight_batches_to_json(head));
    // Cuts the 7 bytes of null}]} so that the text ends right after "body": and the caller can
    // append the real body and the closing brackets.
    text.resize(text.size() - kNullBodyTail.size());
    return text;
}

}  // namespace

std::string inflight_batches_text(const InflightBatches& batches, std::string_view last_body_text) {
    // Empty text means that no body text was given. An empty list must also go this way, because
    // text_before_last_body needs a last batch.
    if (last_body_text.empty() || batches.batches.empty()) return json_compact(inflight_batches_to_json(batches));
    std::string text = text_before_last_body(batches);
    text.reserve(text.size() + last_body_text.size() + kBodyTail.size());
    text += last_body_text;
    text += kBodyTail;
    return text;
}

Status write_inflight_batches(const HeldFolder& run_dir, const InflightBatches& batches,
                              std::string_view last_body_text) {
    if (batches.batches.empty()) return remove_state_file(run_dir, kInflightBatchesFileName);
    if (last_body_text.empty()) return write_inflight_batches(run_dir, batches);
    // A body of a megabyte goes to the file as it is, not copied into the
    // file's text first.
    const std::string head = text_before_last_body(batches);
    // parts holds only views, so head has to be a named string that outlives the writes below.
    const std::initializer_list<std::string_view> parts{head, last_body_text, kBodyTail};
    if (batches.batches.size() > 1 || batches.batches.front().confirmed)
        return write_sidecar_atomically(run_dir, kInflightBatchesFileName, parts);
    // A run's first batch in flight, as a rule where no file is: linked
    // straight to its name, without the lock, the temporary name and the
    // rename that replacing takes. Something standing there after all is
    // replaced, as by any later write.
    auto writer = AtomicFileWriter::open(run_dir, kInflightBatchesFileName, kRunFileOptions);
    if (!writer) return writer.error();
    for (std::string_view part : parts)
        if (auto written = writer->append(part); !written) return written;
    Status linked = writer->commit_as_new();
    // Only a name already taken leads on to replacing; success and other errors are returned as
    // they are. The parts appended to the writer serve for either commit.
    if (linked || linked.error().os_code() != EEXIST) return linked;
    return writer->commit();
}

// One bad entry rejects the whole list, so no batch is dropped silently. Counts must be unsigned
// integers: -1 and 2.0 are both refused.
Result<InflightBatches> inflight_batches_from_json(const Json& value) {
    if (!value.is_object()) return Error::msg("expected an object");
    InflightBatches out;
    auto run_id = value.find("run_id");
    if (run_id == value.end() || !run_id->is_string()) return Error::msg("missing field `run_id`");
    out.run_id = run_id->get<std::string>();
    auto list = value.find("batches");
    if (list == value.end() || !list->is_array()) return Error::msg("missing field `batches`");
    for (const auto& entry : *list) {
        if (!entry.is_object()) return Error::msg("batch entry is not an object");
        InflightBatch b;
        auto key = entry.find("storage_key");
        auto chunks = entry.find("scalar_chunks");
        auto records = entry.find("histogram_records");
        auto confirmed = entry.find("confirmed");
        auto body = entry.find("body");
        if (key == entry.end() || !key->is_string()) return Error::msg("missing field `storage_key`");
        if (chunks == entry.end() || !chunks->is_number_unsigned())
            return Error::msg("missing field `scalar_chunks`");
        if (records == entry.end() || !records->is_number_unsigned())
            return Error::msg("missing field `histogram_records`");
        if (body == entry.end() || !body->is_object()) return Error::msg("missing field `body`");
        b.storage_key = key->get<std::string>();
        b.scalar_chunks = chunks->get<std::uint64_t>();
        b.histogram_records = records->get<std::uint64_t>();
        // A missing or non-boolean member reads as not confirmed. The batch is then posted again,
        // and the service can drop it by its batch id, whereas wrongly reading it as confirmed
        // would lose its rows.
        b.confirmed = confirmed != entry.end() && confirmed->is_boolean() && confirmed->get<bool>();
        // Once the member is there, even as null, both counts are required.
        if (auto replayed = entry.find("replayed"); replayed != entry.end()) {
            auto count = [&](const char* key) -> std::optional<std::uint64_t> {
                if (!replayed->is_object()) return std::nullopt;
                auto it = replayed->find(key);
                if (it == replayed->end() || !it->is_number_unsigned()) return std::nullopt;
                return it->get<std::uint64_t>();
            };
            auto scalars = count("scalar_records");
            auto histograms = count("histogram_records");
            if (!scalars || !histograms) return Error::msg("invalid field `replayed`");
            // Only ever written confirmed: read otherwise, it would be sent.
            if (!b.confirmed) return Error::msg("unconfirmed `replayed` entry");
            b.replayed = InflightBatch::Replayed{*scalars, *histograms};
        }
        b.body = *body;
        out.batches.push_back(std::move(b));
    }
    return out;
}

Status write_inflight_batches(const HeldFolder& run_dir, const InflightBatches& batches) {
    // An empty list is stored as no file, which read_inflight_batches gives back as an empty
    // optional, not as an empty list.
    if (batches.batches.empty()) return remove_state_file(run_dir, kInflightBatchesFileName);
    return write_sidecar_atomically(run_dir, kInflightBatchesFileName, json_compact(inflight_batches_to_json(batches)));
}

Result<InflightBatches> parse_inflight_batches(const HeldFolder& run_dir, std::string_view bytes) {
    const auto path = run_dir / kInflightBatchesFileName;
    if (!is_valid_utf8(bytes))
        return Error::msg(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
    // Text that is not JSON and JSON of the wrong shape both get the same prefix with the path.
    auto fail = [&](const Error& cause) {
        return Error::msg("Failed to parse inflight batches " + path.string() + ": " +
                          cause.display());
    };
    auto value = parse_state_json(bytes);
    if (!value.ok()) return fail(value.error());
    auto parsed = inflight_batches_from_json(*value);
    if (!parsed.ok()) return fail(parsed.error());
    return std::move(parsed).value();
}

Result<std::optional<InflightBatches>> read_inflight_batches(const HeldFolder& run_dir) {
    auto bytes = read_state_file_bytes(run_dir, kInflightBatchesFileName);
    if (!bytes.ok()) return std::move(bytes).take_error();
    // No file is a normal outcome and must stay distinct from the error returned for a damaged
    // one.
    if (!bytes->has_value()) return std::optional<InflightBatches>{};
    auto parsed = parse_inflight_batches(run_dir, **bytes);
    if (!parsed.ok()) return std::move(parsed).take_error();
    return std::optional<InflightBatches>(std::move(parsed).value());
}

std::optional<std::size_t> records_covered_by(
    std::string_view tsv, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render) {
    std::size_t pos = 0;
    std::string lines;
    for (std::size_t i = 0; i < record_count; ++i) {
        // Checked before rendering, so records without lines after the last row are not counted.
        // With 8 bytes of text and records of 4, 0, 4 and 0 bytes, the result is 3. Empty text
        // gives 0.
        if (pos == tsv.size()) return i;
        lines.clear();
        render(i, lines);
        // compare clips at the end of tsv, so a record whose lines run past the remaining text is
        // a mismatch too: a batch has to end on a record boundary.
        if (tsv.compare(pos, lines.size(), lines) != 0) return std::nullopt;
        pos += lines.size();
    }
    // Every record matched and text is left: a log that lost its tail still
    // starts with the batch, which carries what the log lost.
    return record_count;
}

std::optional<std::size_t> batch_records_covered(
    const InflightBatch& batch, BatchTable table, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render) {
    const std::string prefix = table == BatchTable::Datapoints ? "datapoints" : "histograms";
    const char* table_name = table == BatchTable::Datapoints ? "datapoints_raw" : "histograms_raw";
    const Json& body = batch.body;
    auto tsv = body.find(prefix + "_tsv");
    auto bytes = body.find(prefix + "_bytes");
    // Rows that are present win over a length. With neither, the table is compared as empty text
    // and covers 0 records.
    if (tsv != body.end() || bytes == body.end() || !bytes->is_number_unsigned()) {
        return records_covered_by(
            table == BatchTable::Datapoints ? batch.datapoints_tsv() : batch.histograms_tsv(),
            record_count, render);
    }
    // Short form: the rows are recognised by their length and batch id.
    const auto want = bytes->get<std::uint64_t>();
    // Rendering stops as soon as the length is reached, so trailing records without lines stay
    // uncounted, just as in records_covered_by.
    std::string text;
    std::size_t i = 0;
    while (text.size() < want && i < record_count) render(i++, text);
    if (text.size() < want) {
        // The records ran out first: a log that lost its tail (a machine
        // crash) can still start with this batch, which carried the rest.
        if (text.empty()) return i;
        // The id covers the full rows and cannot be recomputed from a shorter text, so the first
        // row is the evidence left. With 12 bytes wanted and two records giving 8, a text that
        // begins with that row yields 2.
        auto first = body.find(prefix + "_first_line");
        if (first == body.end() || !first->is_string()) return std::nullopt;
        const auto& line = first->get_ref<const std::string&>();
        if (line.empty() || text.compare(0, line.size(), line) != 0) return std::nullopt;
        return i;
    }
    // More bytes than wanted means the last record straddles the end of the batch, so these are
    // other rows.
    if (text.size() != want) return std::nullopt;
    auto id = body.find(prefix + "_batch_id");
    if (want == 0) return i;
    if (id == body.end() || !id->is_string()) return std::nullopt;
    // Equal length alone proves nothing about the content; the id does.
    if (ingest_batch_id(batch.storage_key, table_name, text) != id->get_ref<const std::string&>())
        return std::nullopt;
    return i;
}

std::optional<BatchRecordSpan> find_batch_records(
    const InflightBatch& batch, BatchTable table, std::size_t from, std::size_t record_count,
    const std::function<void(std::size_t, std::string&)>& render) {
    const std::string prefix = table == BatchTable::Datapoints ? "datapoints" : "histograms";
    // The batch's first row: from its rows, or kept beside a confirmed
    // batch's length.
    std::string_view rows = table == BatchTable::Datapoints ? batch.datapoints_tsv() : batch.histograms_tsv();
    // Rows without a line feed give an empty first_line, which any head that is not empty matches
    // below. The full comparison then decides alone.
    std::string_view first_line = rows.substr(0, rows.find('\n') + 1);
    if (rows.empty()) {
        first_line = string_member(batch.body, (prefix + "_first_line").c_str());
        auto bytes = batch.body.is_object() ? batch.body.find(prefix + "_bytes") : batch.body.end();
        const bool has_rows = bytes != batch.body.end() && bytes->is_number_unsigned() && bytes->get<std::uint64_t>() > 0;
        if (!has_rows) return BatchRecordSpan{from, 0};
        // A short form without its first row cannot be looked for: only at the front.
        if (first_line.empty()) {
            // min keeps the subtraction from wrapping: with from 5 and 3 records, 0 are left. The
            // callback shifts indexes, since batch_records_covered counts from 0.
            auto n = batch_records_covered(batch, table, record_count - std::min(from, record_count),
                                           [&](std::size_t i, std::string& out) { render(from + i, out); });
            if (!n || *n == 0) return std::nullopt;
            return BatchRecordSpan{from, *n};
        }
    }
    std::string head;
    // The cheap test of the first row spares most starts the full comparison. If rows in records 2
    // and 3 of 5 are sought, start 2 passes, batch_records_covered sees 3 records and covers 2,
    // and the span is {2, 2}.
    for (std::size_t start = from; start < record_count; ++start) {
        head.clear();
        render(start, head);
        if (head.empty() || head.compare(0, first_line.size(), first_line) != 0) continue;
        auto n = batch_records_covered(batch, table, record_count - start,
                                       [&](std::size_t i, std::string& out) { render(start + i, out); });
        // A start that fails the full comparison does not end the search, as another record can
        // begin with the same row.
        if (n && *n > 0) return BatchRecordSpan{start, *n};
    }
    return std::nullopt;
}

bool replay_entry_ends_at(const InflightBatch& entry, BatchTable table, std::size_t end,
                          const std::function<void(std::size_t, std::string&)>& render) {
    const std::string prefix = table == BatchTable::Datapoints ? "datapoints" : "histograms";
    const char* table_name = table == BatchTable::Datapoints ? "datapoints_raw" : "histograms_raw";
    if (!entry.body.is_object()) return false;
    auto bytes = entry.body.find(prefix + "_bytes");
    if (bytes == entry.body.end() || !bytes->is_number_unsigned()) return false;
    const std::uint64_t want = bytes->get<std::uint64_t>();
    const std::string_view first_line = string_member(entry.body, (prefix + "_first_line").c_str());
    const std::string_view id = string_member(entry.body, (prefix + "_batch_id").c_str());
    // All three values are needed to recognise the rows, so an entry still in its long form, or
    // one with no rows for this table, gives false.
    if (want == 0 || first_line.empty() || id.empty()) return false;

    std::string text;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < end; ++i) {
        text.clear();
        render(i, text);
        total += text.size();
    }
    // Too few bytes before end to hold the rows. The test also keeps the subtraction below from
    // wrapping.
    if (total < want) return false;
    // The batch's first record renders its first row, so it renders
    // something: the start is the first such record where the rest is as
    // long as the rows.
    const std::uint64_t before = total - want;
    // For records of 4, 4 and 8 bytes and 12 wanted, total is 16 and before is 4: hashing starts
    // at the second record and takes in exactly 12 bytes.
    std::uint64_t seen = 0;
    std::optional<IngestBatchIdHash> hash;
    for (std::size_t i = 0; i < end; ++i) {
        text.clear();
        render(i, text);
        if (!hash && seen == before && !text.empty()) {
            if (text.compare(0, first_line.size(), first_line) != 0) return false;
            hash.emplace(entry.storage_key, table_name);
        }
        if (hash) hash->update(text);
        seen += text.size();
        // The start fell inside a record. With 10 bytes wanted in that example, before is 6, and
        // seen goes from 4 to 8 without meeting it.
        if (!hash && seen > before) return false;
    }
    // The lengths agree only if render gave as many bytes in the second pass as in the first, so
    // it must yield the same lines for the same record each time.
    return hash && seen == total && hash->id() == id;
}

}  // namespace velmora
