#pragma once
// Past Cursor sessions: the editor's chats in `state.vscdb` and the command-line agent's
// transcripts, each read whole into a captured session.

#include <string_view>

#include "base/sqlite.hpp"
#include "coding_agents/agents/cursor/cursor_bubbles.hpp"
#include "coding_agents/agents/cursor/cursor_store.hpp"
#include "coding_agents/events/captured_session.hpp"

namespace torvel::coding_agents::agents::cursor {

// One chat ("composerData:{id}") with its bubbles ("bubbleId:{id}:{bubble}"), one turn per user
// bubble. Errors: the store's errors unchanged, "Cursor chat {} is gone", "Cursor chat {} has an
// unknown layout (version {})".
CapturedSession load_cursor_chat(std::string_view chat_id, base::SqliteConnection& db);
// The same, its bubbles read as `reading` says (which it tells how many threads read them).
CapturedSession load_cursor_chat(std::string_view chat_id, base::SqliteConnection& db, BubbleReading& reading);

// One command-line transcript, cut into turns at its "turn_ended" lines; every turn is dated by
// the file's last write. Errors: "failed to read {}", "failed to read the time of {}".
CapturedSession load_cursor_agent_transcript(const CursorTranscriptFile& file);
// The same over text already read, every turn dated `time`.
CapturedSession parse_cursor_agent_transcript(const CursorTranscriptFile& file, std::string_view text, Timestamp time);

}  // namespace torvel::coding_agents::agents::cursor
