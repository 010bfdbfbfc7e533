#pragma once
// What start-up tells the user when the control port is taken: a Velmora
// already serving there (and its panel's address), or how to pick another port.

#include <chrono>
#include <string>

namespace velmora {

// Whether the server on 127.0.0.1:port answers "/api/status" as this program does.
bool velmora_answers(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The one line for a control port that could not be taken; listen_error is the server's reason.
std::string port_taken_line(int port, const std::string& listen_error, bool velmora_there);

}  // namespace velmora
