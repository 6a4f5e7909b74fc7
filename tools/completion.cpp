// completion.cpp - lqf --bash-completion: a bash completion script for the
// tool, drawn from its own command line (the commands, their options, the
// values some options take), so that it never falls behind the tool. The
// build writes it once and installs it as bash-completion/completions/lqf.
#include <CLI/CLI.hpp>
#include <string>

#include "tools/commands.h"

namespace {

// The names of an option (-o --output), blank-separated.
std::string Names(const CLI::Option* option) {
  std::string names;
  for (const std::string& name : option->get_snames()) names += " -" + name;
  for (const std::string& name : option->get_lnames()) names += " --" + name;
  return names;
}

bool TakesValue(const CLI::Option* option) {
  return option->get_expected_max() > 0 && !option->get_lnames().empty();
}

// Options whose value is a file name.
bool NamesFile(const CLI::Option* option) {
  for (const std::string& name : option->get_lnames()) {
    if (name == "output" || name == "password-file" || name == "input") return true;
  }
  return false;
}

}  // namespace

std::string Tool_BashCompletion(const CLI::App& app, const CompletionValues& values) {
  std::string commands;
  std::string options;    // case arms: command) options="..." ;;
  std::string arguments;  // case arms: "command --option") what its value is ;;
  std::string topOptions;
  for (const CLI::Option* option : app.get_options()) {
    if (!option->get_lnames().empty()) topOptions += Names(option);
  }
  for (const CLI::App* command : app.get_subcommands({})) {
    const std::string& name = command->get_name();
    commands += " " + name;
    std::string names;
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_positional()) continue;
      names += Names(option);
      if (!TakesValue(option)) continue;
      for (const std::string& longName : option->get_lnames()) {
        const std::string key = name + " --" + longName;
        auto choices = values.find(key);
        if (choices != values.end()) {
          std::string words;
          for (const std::string& word : choices->second)
            words += (words.empty() ? "" : " ") + word;
          arguments += "    \"" + key + "\") COMPREPLY=($(compgen -W \"" + words +
                       "\" -- \"$cur\")); return ;;\n";
        } else if (NamesFile(option)) {
          arguments += "    \"" + key + "\") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
        } else {
          arguments += "    \"" + key + "\") COMPREPLY=(); return ;;\n";
        }
      }
    }
    options += "    " + name + ") options=\"" + names.substr(names.empty() ? 0 : 1) + "\" ;;\n";
  }
  return "# bash completion of lqf, written by lqf --bash-completion\n"
         "_lqf() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local command= options= i\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      -*) ;;\n"
         "      *) command=${COMP_WORDS[i]}; break ;;\n"
         "    esac\n"
         "  done\n"
         "  case \"$command $prev\" in\n" +
         arguments +
         "  esac\n"
         "  case $command in\n"
         "    '') options=\"" +
         topOptions.substr(topOptions.empty() ? 0 : 1) + "\" ;;\n" + options +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  elif [[ -z $command ]]; then\n"
         "    COMPREPLY=($(compgen -W \"" +
         commands.substr(1) +
         "\" -- \"$cur\"))\n"
         "  else\n"
         "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o filenames -F _lqf lqf\n";
}
