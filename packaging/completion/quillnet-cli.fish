# fish completion for quillnet-cli: the verbs, then each verb's options.

set -l verbs login connect status disconnect logout
complete -c quillnet-cli -f
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -a login -d 'sign in and store the account'
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -a connect -d 'sign in and connect; stay connected until stopped'
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -a status -d "show the running client's connection"
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -a disconnect -d 'disconnect the running client'
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -a logout -d 'empty the stored password'
complete -c quillnet-cli -n "not __fish_seen_subcommand_from $verbs" -l version -d 'print the version'
complete -c quillnet-cli -s h -l help -d 'print the help'

complete -c quillnet-cli -n "__fish_seen_subcommand_from login connect" -l customer-id -x -d 'the customer ID'
complete -c quillnet-cli -n "__fish_seen_subcommand_from login connect" -l user -x -d 'the user name'
complete -c quillnet-cli -n "__fish_seen_subcommand_from login connect" -l password-stdin -d 'read the password from standard input'
complete -c quillnet-cli -n "__fish_seen_subcommand_from login connect" -l accept-privacy-policy -d 'record that the privacy policy is accepted'
complete -c quillnet-cli -n "__fish_seen_subcommand_from connect status" -l json -d 'one JSON object a line'
complete -c quillnet-cli -n "__fish_seen_subcommand_from connect" -l quiet -d 'no rate lines'
complete -c quillnet-cli -n "__fish_seen_subcommand_from connect" -l wait -d 'return once connected (--wait=SECONDS, default 90)'
complete -c quillnet-cli -n "__fish_seen_subcommand_from connect" -l background -d 'return once connected, without a time limit'
complete -c quillnet-cli -n "__fish_seen_subcommand_from status" -l check -d 'exit with status 9 unless connected'
complete -c quillnet-cli -n "__fish_seen_subcommand_from status" -l follow -d 'print each change until the client ends'
