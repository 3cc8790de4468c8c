#pragma once
namespace shell {
class Builder;
}

namespace tarvel {

// Registers every command the page may call.
void register_commands(shell::Builder& builder);

#ifdef TARVEL_AUTOMATION
// Commands that exist only in test builds, for the end-to-end tests.
void register_test_commands(shell::Builder& builder);
#endif

}  // namespace tarvel
