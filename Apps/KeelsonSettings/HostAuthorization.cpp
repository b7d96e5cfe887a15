/*
 * Decides who answers requests for administrator rights. A word from the command line becomes a
 * choice, the automatic choice is settled by looking at the world and the system, and the result
 * selects polkit, a fixed answer, the world's own password or an allow-or-deny prompt. The back
 * end and its description for the log both go through the same resolve step, so they agree as long
 * as the system does not change in between. The password prompt is filed in the UI prompt registry
 * under a window number, and its callback carries the outcome back to the requester.
 */
#include "Apps/KeelsonSettings/HostAuthorization.h"

#include "Platform/Foundation/Localization.h"
#include "Platform/Services/Authorization/AuthorizationError.h"
#include "Platform/Services/Authorization/PasswordPromptAuthorization.h"
#include "Platform/Services/Authorization/PolkitAuthorization.h"
#include "Platform/Services/Authorization/PromptRegistryAuthorization.h"
#include "Platform/Services/World/World.h"

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace kl::settingsapp {

namespace fs = std::filesystem;

// Only a reference is kept, so a registry passed in must outlive this object.
RegistryAdministratorPrompt::RegistryAdministratorPrompt(ui::PromptRegistry& registry)
    : _registry(registry) {}

void RegistryAdministratorPrompt::requestPassword(const Request& request, Answer answer) {
    ui::PromptRegistry::Request prompt;
    prompt.kind = ui::PromptRegistry::Kind::signIn;
    // The registry numbers windows with an int. An identifier that does not fit becomes 0 instead
    // of being cut down: with a 32-bit int, 4294967297 would otherwise turn into 1 and name a
    // different window.
    prompt.windowNumber = request.windowID >= 0 && request.windowID <= std::numeric_limits<int>::max()
                              ? static_cast<int>(request.windowID)
                              : 0;
    prompt.title =
        request.previousAttemptFailed
            ? KLLocalizedString("The password is not correct. Enter an administrator’s password.",
                                "Title of the administrator password prompt after a wrong password")
            : KLLocalizedString("Enter an administrator’s password.",
                                "Title of the administrator password prompt");
    prompt.message = request.message;
    // The name "password" is the key under which the callback finds the text and by which dismiss
    // recognises this prompt, so all three places must agree.
    prompt.fields.push_back(
        {"password", KLLocalizedString("Password", "Label of the administrator password field"), "", true});
    _registry.add(std::move(prompt),
                  [answer = std::move(answer)](std::optional<ui::PromptRegistry::Values> values) {
                      // No values at all means the prompt ended without an answer. That is passed
                      // on as nullopt, which keeps it apart from an empty password.
                      if (!values) {
                          answer(std::nullopt);
                          return;
                      }
                      const auto found = values->find("password");
                      // A missing field counts as an empty password, so it is still an attempt and
                      // not a cancellation.
                      answer(found == values->end() ? std::string() : found->second);
                  });
}

void RegistryAdministratorPrompt::dismiss(int64_t windowID) {
    // Other sign-in prompts can belong to the same window, so the kind and the number are not
    // enough. Only a prompt whose single field is the password is removed; one that also asks for
    // a user name has two fields and stays.
    for (const auto& prompt : _registry.pending())
        if (prompt.kind == ui::PromptRegistry::Kind::signIn && prompt.windowNumber == windowID &&
            prompt.fields.size() == 1 && prompt.fields.front().name == "password")
            _registry.remove(prompt.id);
}

// The completion runs before this call returns, so a caller must be ready for the answer by then.
// It receives an error or nullopt, and nullopt means granted.
void FixedAuthorization::authorize(const AuthorizationRequest&, AuthorizationCompletion completion) {
    if (_allow)
        completion(std::nullopt);
    else
        completion(
            authorizationError(AuthorizationErrorCode::Denied,
                               "Administrator operations are refused (keelson-settings --authorize deny)."));
}

// Words match exactly, including case: an empty text equals "auto", while "Prompt" gives nullopt,
// which leaves the caller to report it.
std::optional<AuthorizationChoice> parseAuthorizationChoice(std::string_view text) {
    if (text == "polkit")
        return AuthorizationChoice::polkit;
    if (text == "prompt")
        return AuthorizationChoice::prompt;
    if (text == "allow")
        return AuthorizationChoice::allow;
    if (text == "deny")
        return AuthorizationChoice::deny;
    if (text.empty() || text == "auto")
        return AuthorizationChoice::automatic;
    return std::nullopt;
}

bool polkitAvailable() {
    const char* path = std::getenv("PATH");
    bool found = false;
    // Without PATH two usual folders are searched. An empty entry, as in the middle of
    // "/usr/local/bin::/usr/bin", would mean the current folder to a shell; it is skipped, so a
    // pkcheck lying there does not count.
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; !found && std::getline(folders, folder, ':');)
        found = !folder.empty() && ::access((fs::path(folder) / "pkcheck").c_str(), X_OK) == 0;
    if (!found)
        return false;
    // Without the action polkit refuses everything, which is no choice a user made.
    std::error_code ignored;
    // polkit reads actions from this folder only, whatever prefix the program was installed under.
    return fs::exists(fs::path("/usr/share/polkit-1/actions") / "org.keelson.settings.policy", ignored);
}

namespace {

// On a machine polkit decides, as for every administrator operation there: a machine keeps no password of
// its own to prompt for, and without the pane's action polkit refuses, which is safe.
AuthorizationChoice resolve(AuthorizationChoice choice, const std::shared_ptr<world::World>& world) {
    // The conditional applies to the whole "or" expression. On a machine the search for pkcheck is
    // not even made, and a null world is treated like one that is not a machine. An explicit
    // choice passes through unchanged, so "polkit" is kept even where polkit is not available.
    if (choice == AuthorizationChoice::automatic)
        return (world && world->isMachine()) || polkitAvailable() ? AuthorizationChoice::polkit
                                                                  : AuthorizationChoice::prompt;
    return choice;
}

} // namespace

std::shared_ptr<AuthorizationBackend> authorizationBackend(AuthorizationChoice choice,
                                                           const std::shared_ptr<world::World>& world) {
    switch (resolve(choice, world)) {
    case AuthorizationChoice::polkit:
        return std::make_shared<PolkitAuthorization>();
    case AuthorizationChoice::allow:
        return std::make_shared<FixedAuthorization>(true);
    case AuthorizationChoice::deny:
        return std::make_shared<FixedAuthorization>(false);
    // Resolve never returns automatic; the label keeps the switch complete and shares the path of
    // prompt.
    case AuthorizationChoice::automatic:
    case AuthorizationChoice::prompt:
        break;
    }
    // A null world has no password to check against, so it gets the allow-or-deny prompt.
    if (world && world->hasAdminPassword())
        return std::make_shared<PasswordPromptAuthorization>(std::make_shared<RegistryAdministratorPrompt>(),
                                                             world);
    return std::make_shared<PromptRegistryAuthorization>();
}

std::string describe(AuthorizationChoice choice, const std::shared_ptr<world::World>& world) {
    // The choice is resolved afresh, so these cases and the password test below must follow
    // authorizationBackend, or the log would name a back end that is not in use.
    switch (resolve(choice, world)) {
    case AuthorizationChoice::polkit:
        return "polkit";
    case AuthorizationChoice::allow:
        return "allow everything";
    case AuthorizationChoice::deny:
        return "deny everything";
    case AuthorizationChoice::automatic:
    case AuthorizationChoice::prompt:
        break;
    }
    return world && world->hasAdminPassword() ? "the world's administrator password"
                                              : "an allow-or-deny prompt";
}

} // namespace kl::settingsapp
