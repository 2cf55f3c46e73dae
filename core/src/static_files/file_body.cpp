/*
 * Turns a resolved file and a plan into a readable body. The plan's body kind decides what becomes
 * of the descriptor: it moves into a file body, or is closed for other answers and refused ranges.
 * File bodies also get a content type, looked up from the joined path segments.
 */
#include "static_files/file_body.hpp"

#include <cstdint>
#include <utility>

#include "static_files/mime.hpp"

namespace corvane::static_files {

std::string_view content_type_of(const std::vector<std::string>& segments) {
    return mime::mime_for_path(fs::join_segments(segments));
}

Result<body::BodySource, body::BodySourceError> file_into_body(
    fs::ResolvedFile&& resolved, const response::StaticResponsePlan& plan) {
    using body::BodySource;
    using body::BodySourceError;
    using PlanBody = response::PlanBody;
    auto& file = resolved.file;
    auto& shared_file = resolved.shared_file;
    const auto& metadata = resolved.metadata;
    const bool file_body = plan.body.is<PlanBody::FileFull>() || plan.body.is<PlanBody::FileRange>();
    // The short circuit spares plans without a file body the duplication.
    if (file_body && !resolved.own_file()) {
        shared_file.reset();
        return err(BodySourceError::AlreadyConsumed);
    }
    shared_file.reset();
    const auto len = static_cast<std::uint64_t>(metadata.st_size);
    if (plan.body.is<PlanBody::FileFull>())
        return BodySource(BodySource::FileFull{std::move(file), len,
                                               content_type_of(resolved.segments)});
    if (const auto* range = plan.body.get_if<PlanBody::FileRange>()) {
        // With len 100, 0 to 99 passes and 0 to 100 is refused; an empty file refuses every range.
        if (range->start > range->end || range->end >= len) {
            // `resolved` is only a reference, so without this reset the caller's object would keep
            // the descriptor open.
            file.reset();
            return err(BodySourceError::InvalidRange);
        }
        return BodySource(BodySource::FileRange{std::move(file), range->start, range->end, len,
                                                content_type_of(resolved.segments)});
    }
    file.reset();
    if (const auto* bytes = plan.body.get_if<PlanBody::Bytes>())
        return BodySource(BodySource::Bytes{bytes->data});
    return BodySource(BodySource::Empty{});
}


}  // namespace corvane::static_files
