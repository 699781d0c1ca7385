/*
 * Links a run's media files to the history rows that mention them, and counts what its history
 * columns hold. History parts or row pages are first reduced to an index from media path to its
 * latest reference. That index then supplies step and caption, either while the manifest's paths
 * are turned into entries or afterwards for entries that already exist. The column counts are a
 * separate walk over the same kind of parts and share no state with the index.
 */
#include "import_wandb/media.hpp"

#include <set>

#include "files/held_folder.hpp"
#include "basics/text.hpp"
#include "import_wandb/media_walk.hpp"

namespace velmora {
namespace fs = std::filesystem;

namespace {

void index_update(MediaRefIndex& index, std::string_view path, std::string_view key,
                  std::optional<std::string_view> caption, std::int64_t step, double timestamp) {
    auto it = index.find(std::string(path));
    // Built only when it will be stored, so references that lose cost no string copies.
    auto ref = [&] {
        return MediaRef{std::string(key), caption ? std::optional<std::string>(std::string(*caption)) : std::nullopt,
                        step, timestamp};
    };
    if (it == index.end()) {
        index.emplace(std::string(path), ref());
    } else if (step > it->second.step) {
        it->second = ref();
    }
}

Result<MediaRefIndex> index_history(const std::vector<HistoryPart>& files,
                                    const history::PartOpener& open = open_history_part) {
    MediaRefIndex index;
    Status s = history::walk_media(files, history::is_media_column, [&](const history::MediaRow& r) {
        index_update(index, r.path, r.field.name, r.caption, r.step, r.timestamp);
    }, open);
    if (!s) return std::move(s).take_error();
    return index;
}

std::string lower_ascii(std::string_view s) { return ascii_lowercase(s); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

bool is_contained_relative_path(const fs::path& p) {
    // Both tests are needed: on Windows "C:x" has a root name but no root directory. The check is
    // on the text alone, so "a/../b" is refused too, and links are left to the stat in
    // classify_manifest_media.
    if (p.has_root_name() || p.has_root_directory()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

Result<MediaRefIndex> extract_media_entries(const std::vector<HistoryPart>& history_files) {
    return index_history(history_files);
}

Result<MediaRefIndex> extract_job_media_entries(const fs::path& shown, std::shared_ptr<formats::ByteSource> source) {
    // The part has only a name to show; its bytes come from the source the caller holds, not from
    // a folder.
    return index_history({HistoryPart{shown, {}, {}, {}}}, history::held_part(std::move(source)));
}

MediaRefIndex index_media_captions(const HistoryRows& rows) {
    MediaRefIndex index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const JsonView view = rows.view(i);
        const JsonNode row = view.root();
        if (!row.is_object()) continue;
        const JsonNode s = row.find("_step");
        // A row without a numeric step, or with a negative one, is passed over whole, since
        // references are ranked by step. A missing timestamp only becomes 0.
        if (!s.is_number()) continue;
        std::int64_t step = history::saturating_i64(s.as_double());
        if (step < 0) continue;
        double ts = 0.0;
        if (const JsonNode t = row.find("_timestamp"); t.is_number()) ts = t.as_double();
        for (const auto [name, v] : row.members()) {
            if (!v.is_object()) continue;
            const JsonNode p = v.find("path");
            if (!p.is_string()) continue;
            const std::string path = p.str();
            if (path.size() < 6 || !path.starts_with("media/")) continue;
            std::optional<std::string> caption;
            if (const JsonNode c = v.find("caption"); c.is_string()) caption = c.str();
            index_update(index, path, name.str(), caption, step, ts);
        }
    }
    return index;
}

std::vector<MediaEntry> classify_manifest_media(const HeldFolder& run, const std::vector<std::string>& media_paths,
                                                const MediaRefIndex& index, const ScanSkipped& skipped) {
    std::vector<MediaEntry> out;
    for (const std::string& text : media_paths) {
        fs::path rel(text);
        if (!is_contained_relative_path(rel)) continue;
        // A link may still lead out of the run folder: such a file is
        // treated as missing. Its reading checks that again. Another
        // user's file, or one below another user's folder, is named.
        if (auto st = run.stat(rel, Open::LinksInside); !st) {
            if (st.error().is_another_users() && skipped) skipped("Skipping " + st.error().display());
            continue;
        }
        fs::path local = run / rel;
        // Lower case serves only the test for audio, so "media/Audio/a.WAV" is audio while its key
        // keeps the original case. Whatever does not match is taken as an image.
        std::string lowered = lower_ascii(text);
        bool audio = lowered.find("/audio/") != std::string::npos || ends_with(lowered, ".wav") ||
                     ends_with(lowered, ".mp3") || ends_with(lowered, ".flac") || ends_with(lowered, ".ogg");
        std::string key = text;
        // The longer prefixes must come first: with "media/" in front, "media/images/a.png" would
        // get the key "images/a.png" instead of "a.png". A path with none of them is its own key.
        for (std::string_view prefix : {"media/images/", "media/audio/", "media/"}) {
            if (text.starts_with(prefix)) {
                key = text.substr(prefix.size());
                break;
            }
        }
        MediaEntry e{audio ? "audio" : "image", std::move(key), std::move(local), std::nullopt, std::nullopt, run, rel};
        // Looked up by the full manifest path, not by the shortened key, because the index is
        // keyed by the path as the history writes it. Without a reference, step and caption stay
        // unset.
        auto it = index.find(text);
        if (it != index.end()) {
            e.step = it->second.step;
            e.caption = it->second.caption;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<MediaEntry> apply_media_ref_index(std::vector<MediaEntry> entries, const fs::path& run_dir,
                                              const MediaRefIndex& index) {
    for (MediaEntry& e : entries) {
        std::string rel;
        auto d = run_dir.begin();
        auto f = e.path.begin();
        bool under = true;
        // Compares whole path components, so a folder "run1" does not match files below "run10".
        // run_dir must not end in a slash, which would add an empty last component that matches
        // nothing.
        for (; d != run_dir.end(); ++d, ++f) {
            if (f == e.path.end() || *f != *d) { under = false; break; }
        }
        if (under) {
            fs::path r;
            for (; f != e.path.end(); ++f) r /= *f;
            rel = utf8_lossy(r.native());
        }
        auto it = index.find(rel);
        if (it == index.end()) continue;
        e.step = it->second.step;
        e.caption = it->second.caption;
    }
    return entries;
}

// Counts values, not table rows: a column of 100 rows with 40 nulls adds 60, and a row with three
// numeric metrics adds three.
Result<HistoryColumnCounts> classify_history_columns(const std::vector<HistoryPart>& history_files) {
    HistoryColumnCounts counts;
    // A column returns in batch after batch, so audio columns are gathered by name and counted
    // once each.
    std::set<std::string> audio_names;
    Status s = history::for_each_batch(history_files, [&](const formats::RecordBatch& batch, const fs::path&) -> Status {
        // A batch without a _step column adds nothing, whatever else it holds.
        if (batch.column("_step") == nullptr) return ok_status();
        for (size_t c = 0; c < batch.schema.size(); ++c) {
            const formats::Field& f = batch.schema[c];
            if (history::is_bookkeeping(f.name)) continue;
            const formats::Array& col = batch.columns[c];
            std::uint64_t n = std::uint64_t(col.length - col.null_count);
            if (f.type.id == formats::TypeId::Struct) {
                if (history::has_child(f.type, "packedBins")) counts.histogram_rows += n;
                else if (history::is_audio_column(f.type)) audio_names.insert(f.name);
            } else if (f.type.is_numeric()) {
                counts.scalar_rows += n;
            }
        }
        return ok_status();
    });
    if (!s) return std::move(s).take_error();
    counts.audio_columns = audio_names.size();
    return counts;
}

}  // namespace velmora
