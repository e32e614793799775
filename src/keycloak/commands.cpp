/*
 * Holds the table for the keycloak command group and attaches it to the root command; the group
 * itself has no declare function, only its subcommands.
 */
#include "keycloak/commands.hpp"

namespace tolvo {
namespace {

constexpr cli::CommandSpec keycloak_commands[] = {
    {"add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO",
     declare_add_user_command},
};

constexpr cli::CommandSpec keycloak_groups[] = {
    {"keycloak", "Keycloak administration utilities", nullptr, keycloak_commands},
};

}  // namespace

void add_keycloak_commands(cli::Command& root) { root.add(keycloak_groups); }

}  // namespace tolvo
