// A tool run inside a chat: the chat offers its request to _try_agent_tool (through the
// seam set_agent_tool_hook of chat.h); when the question matches a tool and the model
// chooses one, the run answers the request with a stream of JSON lines of its own: a start
// record, progress text, keep-alive pings while the tool works, an end record, a closing
// text and the closing record. Every way out after the start sends one end record, except
// a client that has gone.
//
// A tool run is never audited and never marks chat activity with the backend managers.
//
// Thread-safety: the tool runs on the request thread; one heartbeat thread per run writes
// the pings. Both write through the stream's lock, so lines never interleave, and the
// heartbeat is stopped and joined on every way out, before the stream dies with the
// request. The heartbeat period is set once before serving.
#pragma once

#include "chat/chat.h"
#include "chat/tools.h"

namespace kb::chat {

// Seconds between two keep-alive pings of a tool run.
inline constexpr double HEARTBEAT_SEC = 10;

// Changes the period for this process (a stand-in tool server shortens it); a period not
// above 0 restores HEARTBEAT_SEC.
void set_heartbeat_sec(double seconds);
double heartbeat_sec();

// Offers the chat's request to the tools. False when no tool takes it (nothing has been
// written); true when a tool run answered it.
bool _try_agent_tool(http::Handler& handler, const AgentToolCall& call,
                     const ToolRegistry& registry = tool_registry());

// Installs _try_agent_tool as the chat's tool frame.
void install_agent_tools();

}  // namespace kb::chat
