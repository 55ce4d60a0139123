#include "squish/base_entry.h"

#include <cstring>

#include "squish/chain_check.h"
#include "squish/course.h"
#include "squish/frame_scan.h"
#include "squish/free_chain.h"
#include "squish/host_failure.h"
#include "squish/index_check.h"
#include "squish/leftovers.h"
#include "squish/purge.h"
#include "squish/repair.h"
#include "text/ascii.h"
#include "text/base_names.h"
#include "text/path.h"

namespace velmora {

Ending read_header(Host& host, int handle, SQBASE& header, uint32_t* file_size,
                   uint64_t* owner) {
  FileInfo info;
  if (host.file_info(handle, &info) != HostStatus::ok) return Ending::read_error;
  if (owner != nullptr) *owner = info.owner;
  // Offsets are 32-bit: a larger file cannot be a sound base.
  if (info.size > UINT32_MAX) return Ending::too_large;
  *file_size = static_cast<uint32_t>(info.size);
  size_t got = 0;
  if (host.read_at(handle, header.bytes, kSqBaseSize, 0, &got) != HostStatus::ok ||
      got != kSqBaseSize) {
    return Ending::read_error;
  }
  if (header.len() != kSqBaseSize || header.high_msg() != header.num_msg() ||
      header.sz_sqhdr() > kMaxSqHdrSize) {
    return Ending::bad_header;
  }
  return Ending::none;
}

DisplayName display_name_of(const char* path) {
  const size_t part_at = written_directory_length(path);
  const size_t path_length = std::strlen(path);
  // The ending holds no separator, so it lies within the file part.
  if (ends_with_ignoring_case(path + part_at, kDataExtensionHint)) {
    const size_t dot_at = path_length - kExtensionLength;
    return DisplayName{part_at, dot_at - part_at, dot_at};
  }
  return DisplayName{part_at, path_length - part_at, path_length};
}

namespace {

// How a base whose data file cannot be had by the reason `status` ends. A
// file that is gone, or that another program has open or locked right
// now, may well be had by the next run: cant_open. Every other reason
// lasts, and a batch job must hear of it: access_denied or open_error.
Ending data_file_refused(HostStatus status) {
  switch (status) {
    case HostStatus::not_found:
    case HostStatus::busy: return Ending::cant_open;
    case HostStatus::denied: return Ending::access_denied;
    default: return failure_ending(status, Ending::open_error);
  }
}

}  // namespace

Ending open_base(Host& host, BaseState& b, Claim claim) {
  if (const HostStatus status =
          claim_file(host, b.files.path, FileCreate::existing, claim, b.data);
      status != HostStatus::ok) {
    return data_file_refused(status);
  }
  b.index_find = find_index(host, b.files);
  const bool found = b.index_find == IndexFind::found;
  // An index that cannot be opened fails the index tests later; one that
  // another program holds is the base held.
  if (found) {
    b.index_open = claim_file(host, b.files.index, FileCreate::existing, claim, b.index);
    if (b.index_open == HostStatus::busy) return Ending::cant_open;
  }
  name_base_files(host, b.files, found);
  return Ending::none;
}

Ending load_data_file(Workspace& w, BaseState& b, int handle, Progress& progress) {
  if (const Ending failure = read_header(w.host, handle, b.header, &b.file_size);
      failure != Ending::none) {
    return failure;
  }
  return load_frames(w, b.header, b.file_size, handle, progress);
}

namespace {

Claim claim_of(const ReadingMode& mode) {
  if (mode.check_only) return Claim::shared;
  return mode.dry_run ? Claim::none : Claim::exclusive;
}

// A case twin's leftovers are not opened in a packing run: they may be
// what a stopped pack of either twin left, the only copy of its messages,
// and no run may put them in place or delete them while the twins share
// them.
bool twin_held(const ReadingMode& mode) { return mode.case_twin && !mode.check_only; }

// The index tests of the base's own index, as a check runs them (nothing
// dropped yet). An index that stands but could not be opened says why.
IndexVerdict test_own_index(Workspace& w, BaseState& b) {
  const IndexVerdict verdict = test_index(w.host, w.frames, b.index_handle(), &b.index_length);
  if (verdict != IndexVerdict::cannot_open || b.index_find != IndexFind::found) return verdict;
  switch (b.index_open) {
    case HostStatus::denied: return IndexVerdict::denied;
    case HostStatus::no_handles: return IndexVerdict::no_handles;
    default: return verdict;
  }
}

// Whether the leftovers' judging so far leaves a leftover data file to be
// judged by what it holds: none put anything in place or stood in the way.
bool judged_by_content_next(Leftovers verdict) {
  return verdict == Leftovers::none || verdict == Leftovers::stale ||
         verdict == Leftovers::foreign_pair;
}

// Beside a header that fails, leftovers are put in place only where the
// data file is empty, as a pack stopped before its renames leaves it;
// any other leftover data file is judged by what it holds (the data file
// holds no message that can be read).
void read_beside_failed_header(Workspace& w, BaseState& b, const ReadingMode& mode) {
  BaseSurvey& s = b.survey;
  Standing standing(w.host, b.files);
  FileInfo info;
  if (mode.leftovers && w.host.file_info(b.data_handle(), &info) == HostStatus::ok &&
      info.size == 0) {
    s.emptied = true;
    if (!standing.any()) return;
    if (twin_held(mode)) {
      s.leftovers = Leftovers::unjudged;
      return;
    }
    s.leftovers = judge_beside_emptied(w, b, claim_of(mode), standing);
    if (!judged_by_content_next(s.leftovers)) return;
  }
  if (twin_held(mode)) return;
  s.leftovers = judge_by_content(w, b, claim_of(mode), standing, OwnRows::none);
}

// Beside a damaged data file, or one whose header a repair mends,
// leftovers are a stopped repair, or something a repair must not write
// over; a leftover data file is then judged by what it holds against every
// frame the scan found (none, beside a header that fails). A case twin's
// are never looked at.
void read_beside_damage(Workspace& w, BaseState& b, const ReadingMode& mode) {
  if (mode.case_twin) return;
  BaseSurvey& s = b.survey;
  Standing standing(w.host, b.files);
  const bool header_mended = s.header_repair != HeaderRepair::none;
  if (mode.leftovers && (repairs_data_damage(s.data) || header_mended) && standing.any()) {
    s.leftovers = judge_beside_damage(w, b, claim_of(mode), standing);
    if (!judged_by_content_next(s.leftovers)) return;
  }
  s.leftovers =
      judge_by_content(w, b, claim_of(mode), standing, header_mended ? OwnRows::none : OwnRows::all);
}

// Whether the loaded data file and its index, tested with `verdict`, may be
// the pair of a pack that stopped between its renames, so that leftovers
// beside them are worth a look as a pair.
bool may_be_interrupted(const FrameTable& t, const BaseState& b, IndexVerdict verdict) {
  switch (verdict) {
    // A base without an index of its own is no interrupted pack.
    case IndexVerdict::cannot_open:
    case IndexVerdict::denied:
    case IndexVerdict::no_handles: return false;
    case IndexVerdict::cannot_read:
    case IndexVerdict::out_of_step: return true;
    // Between the renames the data file is the packed one: only then can
    // a leftover index complete the pair.
    case IndexVerdict::sound:
    case IndexVerdict::short_index:
      return b.index_length != uint64_t{t.count} * kSqIdxSize &&
             is_packed_form(t, b.header, b.file_size);
  }
  return false;
}

bool repairs_missing_index(const ReadingMode& mode) {
  return mode.repair && !mode.check_only && !mode.case_twin;
}

// Leftovers beside a sound data file whose own pair is not exact, as a
// pair to put in place. A repair of a base without an index that stopped
// between its renames leaves the new index alone beside the repaired data
// file.
void read_pair_beside_sound(Workspace& w, BaseState& b, const ReadingMode& mode,
                            Standing& standing) {
  BaseSurvey& s = b.survey;
  if (may_be_interrupted(w.frames, b, s.index)) {
    if (!standing.any()) return;
    if (twin_held(mode)) {
      s.leftovers = Leftovers::unjudged;
      return;
    }
    s.leftovers = judge_stopped_index_repair(w, b, claim_of(mode), standing);
    if (s.leftovers != Leftovers::none) return;
    const bool fails = s.index != IndexVerdict::sound && s.index != IndexVerdict::short_index;
    s.leftovers = judge_beside_sound(w, b, claim_of(mode), fails, standing);
    // Stale leftovers: the base goes on as it stands, its index tested
    // again (their judging used the room for records).
    if (s.leftovers == Leftovers::stale) s.index = test_own_index(w, b);
    return;
  }
  // A repair of a base without an index stopped before its renames: a pack
  // would write over its leftovers.
  if ((mode.repair || !mode.check_only) && !twin_held(mode) &&
      s.index == IndexVerdict::cannot_open && b.index_find == IndexFind::none) {
    s.leftovers = judge_stopped_index_repair(w, b, claim_of(mode), standing);
    if (s.leftovers != Leftovers::none) return;
  }
  if (repairs_missing_index(mode) && s.index == IndexVerdict::cannot_open &&
      b.index_find == IndexFind::none && !standing.data() && standing.index()) {
    s.leftovers = judge_beside_sound(w, b, claim_of(mode), true, standing);
  }
}

// Beside a sound data file: leftovers that put its pair right, once; then,
// beside every base, a leftover data file judged by what it holds against
// the messages of the chain.
void read_beside_sound(Workspace& w, BaseState& b, const ReadingMode& mode) {
  BaseSurvey& s = b.survey;
  Standing standing(w.host, b.files);
  if (mode.leftovers) {
    read_pair_beside_sound(w, b, mode, standing);
    if (s.leftovers == Leftovers::index_to_mend && standing.data()) {
      // The rebuild writes its data file under the leftover data file's
      // name: only over one that holds nothing the data file lacks.
      const Leftovers content = judge_by_content(w, b, claim_of(mode), standing, OwnRows::chain);
      if (content != Leftovers::stale_copy) {
        b.leftovers.close();
        s.leftovers = content;
      }
      return;
    }
    if (!judged_by_content_next(s.leftovers)) return;
  }
  if (twin_held(mode)) return;
  s.leftovers = judge_by_content(w, b, claim_of(mode), standing, OwnRows::chain);
}

// Whether a base whose index tests gave `verdict` has an index a repair
// mends: none at all beside the data file, one that is out of step, or one
// that is not a whole number of records. An index that cannot be read, or
// that may be another data file's, is not.
bool repairs_index_damage(Host& host, const BaseState& b, IndexVerdict verdict) {
  switch (verdict) {
    case IndexVerdict::cannot_open: return b.index_find == IndexFind::none;
    case IndexVerdict::out_of_step: return true;
    case IndexVerdict::cannot_read: {
      FileInfo info;
      return b.index_handle() >= 0 && host.file_info(b.index_handle(), &info) == HostStatus::ok &&
             info.size % kSqIdxSize != 0;
    }
    case IndexVerdict::sound:
    case IndexVerdict::short_index:
    case IndexVerdict::denied:
    case IndexVerdict::no_handles: return false;
  }
  return false;
}

// Whether the base goes on to its purge decision beside leftovers judged
// `verdict`: none stand, or they put nothing in place (stale, or a leftover
// data file to delete or keep aside first).
bool goes_on(Leftovers verdict) {
  switch (verdict) {
    case Leftovers::none:
    case Leftovers::stale:
    case Leftovers::stale_copy:
    case Leftovers::keep_aside: return true;
    default: return false;
  }
}

}  // namespace

void read_base(Workspace& w, BaseState& b, const ReadingMode& mode, Progress& progress) {
  BaseSurvey& s = b.survey;
  s = BaseSurvey{};
  s.case_twin = mode.case_twin;
  s.header = read_header(w.host, b.data_handle(), b.header, &b.file_size, &b.owner);
  s.owner_kept = mode.check_only || w.host.may_give_owner(b.owner) == HostStatus::ok;
  if (s.header != Ending::none) {
    if (s.header == Ending::bad_header) s.header_repair = header_repair_of(b.header);
    if (s.header_repair != HeaderRepair::none) {
      read_beside_damage(w, b, mode);
    } else {
      read_beside_failed_header(w, b, mode);
    }
    return;
  }
  s.data = load_frames(w, b.header, b.file_size, b.data_handle(), progress);
  if (s.data != Ending::none) {
    read_beside_damage(w, b, mode);
    return;
  }
  // Judged before the index tests read the index where the scan noted the
  // free frames.
  s.free_chain_broken = !free_chain_sound(w.frames, b.header, b.file_size);
  // The index tests, as a check runs them (nothing dropped yet).
  s.index = test_own_index(w, b);
  read_beside_sound(w, b, mode);
  if (!goes_on(s.leftovers)) return;
  if (twin_held(mode)) return;
  s.index_repairable = repairs_missing_index(mode) && repairs_index_damage(w.host, b, s.index);
  s.purge_rewrites = count_for_purge(w.host, w.frames, b, mode.limits, mode.check_only) ==
                     PurgeDecision::rewrite;
}

}  // namespace velmora
