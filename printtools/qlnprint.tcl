# qlnprint's script: runs the host's print commands for qlnd's printer shares
# and hands the results back through the queue dump, opval and errval.
#
# Commands arrive as Tcl lists of words. They are split into words and each
# word becomes one argument of exec: a command is never evaluated, so text that
# came from clients or from the print system cannot run anything.
#
# Commands provided by the program: cpp_dump_queue (writes the dump),
# cpp_rename (one rename(2)), cpp_shown (a command as a report may show it).

set log_file ""
set opval ""
set errval ""

proc seterror {args} {
    global opval errval
    append errval [join $args ""] "\n"
}

# The usage goes to errval after a wrong command line (which also sets
# wrong_usage, the program's status 2), or to opval for --help.
set wrong_usage 0

proc usage {{to errval}} {
    global opval errval
    append $to "Usage: \n" \
        "\t--version |\n" \
        "\t--list_printers <command to list printers> <log dir> |\n" \
        "\t--print_file <command to print with> <file to print> <log dir> |\n" \
        "\t--get_queue <command to list jobs> <file to put output in> <log dir> |\n" \
        "\t--remove_job <command to remove job> <job id to remove> <log dir>\n"
}

# An argument of ours that could be taken for an option or a redirection, or
# that holds a line end, is refused before anything runs; so is a leading "~",
# which Tcl's file commands would turn into some account's home directory.
proc refused {value} {
    if {[regexp {[\r\n\x00]} $value]} {return 1}
    return [regexp {^(-|\||<|>|2>|&|~)} $value]
}

# Runs a configured command; its standard output, trailing newline kept.
proc run_command {command {redirect {}}} {
    return [exec -keepnewline -- {*}$redirect {*}$command]
}

# ---- Printer-list parser -------------------------------------------------

set printer_rows {
    L1 {^\*.*$} stanza
    L2 {^device for ([^  ]*) is the remote printer ([^  ]*) on ([^  ]*).*$} name
    L3 {^Output for printer ([^  ]*) is sent to remote printer ([^  ]*) on ([^  ]*).*$} name
    L4 {^([^  ]*):*$} trimmed
    L5 {^system for (.*): (.*) .as printer (.*)..*$} name
    L6 {^device for ([^  ]*): ([^  ]*).*$} name
    L7 {^system for (.*): (.*).*$} name
    L8 {^lpstat: system for (.*): (.*).*$} name
    L9 {[  ]*remote to:[  ]*(.*) on (.*)$} none
    L10 {^([^ ]*)[ ]*([^ ]*)[ ]*(.*)$} name
}

proc parse_printers {output} {
    global printer_rows
    set lines [split $output "\n"]
    set bare {^([^  ]*):*$}
    if {[regexp $bare [lindex $lines 0]]} {
        set lines [lsearch -all -inline -regexp $lines $bare]
    }
    set names {}
    set stanza 0
    set odd 1
    foreach line $lines {
        if {$line eq ""} continue
        set name ""
        if {$stanza} {
            if {[regexp {^\*.*$} $line]} continue
            if {![regexp {^([^  ]*):( )*$} $line -> head]} continue
            if {$odd} {set name $head}
            set odd [expr {!$odd}]
        } else {
            foreach {label pattern effect} $printer_rows {
                if {![regexp $pattern $line -> first]} continue
                switch -- $effect {
                    stanza {set stanza 1}
                    name {set name $first}
                    trimmed {set name [string trim $first :]}
                }
                break
            }
        }
        if {$name ne "" && [lsearch -exact $names $name] < 0} {
            lappend names $name
        }
    }
    return [join $names " "]
}

# ---- Job-queue parser ----------------------------------------------------

set t4_job1 {^([^ ]*) [ ]* ([^ ]*) [ ]* priority [^ ]* [ ]* ([^ ]*) [ ]*([0-9]*) ([0-9]*):([0-9]*) on [^ ]*$}
set t4_job2 {^([^ ]*) [ ]* ([^ ]*) [ ]* priority [^ ]* [ ]* ([^ ]*) [ ]*([0-9]*) ([0-9]*):([0-9]*)$}
set t4_size {[ ]* [^ ]* [ ]* ([0-9]*) bytes$}
set t8_patterns [list \
    {^([^  ]*) [ ]* ([^  ]*) [ ]*([0-9]*)[ ]*([^  ]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*):([0-9]*)$} \
    {^([^  ]*) [ ]* ([^  ]*) [ ]*([0-9]*)[ ]*([^  ]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*):([0-9]*)[ ]* ([^  ]*)$} \
    {^([^  ]*) [ ]* ([^  ]*) [ ]*([0-9]*)[ ]* [^  ]* [ ]*([^  ]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*):([0-9]*)[ ]*[0-9]*[ ]* ([^  ]*)$}]

set q1 {^([^ ]*) [ ]* ([0-9]*) [ ]* ([^ ]*) [ ]* ([0-9]*) [ ]* ([^ ]*) [ ]* ([0-9]*) bytes$}
# CUPS's lpq prints a title with blanks in it as it is: a second T1 pattern
# takes the file name to the last wide gap, so such a job is still listed (and
# a queue of such jobs alone is still recognised).
set q1wide {^([^ ]*) [ ]* ([0-9]*) [ ]* ([^ ]*) [ ]* ([0-9]*) [ ]* ([^ ].*[^ ]) [ ]* ([0-9]*) bytes$}
set q3 {^([^  ]*)[  ]*([^  ]*)[  ]*([^  ]*)[  ]*([^  ]*)[  ]*([0-9]*)[  ]*([0-9]*):([0-9]*).*$}
set q5 {^[^  ]*[  ]*([^  ]*)[  ]*([0-9]*)[  ]*([^  ]*)[  ]*([0-9]*) bytes$}
set q9 {^([0-9]*)[ ]*([^ ]*)[ ]*([0-9]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*)[ ]*[^ ]*$}

# Detection rows, tried in order on each line: label, outcome, patterns (the
# line must match one of them). Q6 and Q9 come before Q3, whose loose pattern
# also fits their lines and would read them in the wrong columns.
set queue_rows [list \
    Q0 password [list {^Password for [^ ]* *$}] \
    Q1 T1 [list $q1 $q1wide] \
    Q2 T2 [list {Queue   Dev   Status    Job Files              User         PP %   Blks  Cp Rnk}] \
    Q6 T6 [list {^([^ ]*)[ ]*([^ ]*)[ ]*([0-9]*)[ ]*([^ ]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*)[ ]*on[ ]*([^ ]*)$}] \
    Q9 T9 [list $q9] \
    Q3 T3 [list $q3] \
    Q4 T4 [list $t4_job1 $t4_job2] \
    Q5 T5 [list $q5] \
    Q7 T7 [list {^Req-Id[ ]*Owner[ ]*Size[ ]*Date$}] \
    Q8 T8 $t8_patterns \
    Q10 T10 [list {^no entries$}]]

# Entry layouts: patterns (the first that matches counts), the role of each
# group ("-": not used), and the fixed values ("file=job": the job is the file).
set queue_layouts [dict create \
    T1 [list [list $q1 $q1wide] {- - owner job file size} {month Jan day 1 hour 00 minute 00}] \
    T2 [list [list {^[  ]*[A-Z]*[  ]*([0-9]*)[  ]*([^  ]*)[  ]*([^   ]*)[  ]*([0-9]*)[  ]*[0-9]*[  ]*[0-9]*[  ]*$}] \
        {job file owner size} {month Jan day 1 hour 00 minute 00}] \
    T3 [list [list $q3] {job owner size month day hour minute} {file=job}] \
    T5 [list [list $q5] {owner job file size} {month Jan day 1 hour 00 minute 00}] \
    T6 [list [list {^([^ ]*)[ ]*([^ ]*)[ ]*([0-9]*)[ ]*([^ ]*)[ ]*([0-9]*)[ ]*([0-9]*):([0-9]*).*$}] \
        {job owner size month day hour minute} {file=job}] \
    T7 [list [list {^([^ ]*) [ ]* ([^ ]*) [ ]* ([0-9]*) [ ]* ([^ ]*) [ ]*([0-9]*) ([0-9]*):([0-9]*)$}] \
        {job owner size month day hour minute} {file=job}] \
    T8 [list $t8_patterns {job owner size month day hour minute} {file=job}] \
    T9 [list [list $q9] {job owner file size hour minute} {month Jan day 1}]]

set entry_fields {job file owner size month day hour minute}

# The entry line of the fields in f, or "" when one of them is empty.
proc entry_line {fields} {
    global entry_fields
    upvar $fields f
    set words {}
    foreach field $entry_fields {
        if {![info exists f($field)] || $f($field) eq ""} {return ""}
        lappend words $f($field)
    }
    return [join $words " "]
}

# The layout of a listing: T1..T10, "password" or "unrecognised".
proc detect_queue {lines} {
    global queue_rows
    set outcome unrecognised
    foreach line $lines {
        foreach {label result patterns} $queue_rows {
            set hit 0
            foreach pattern $patterns {
                if {[regexp -- $pattern $line]} {set hit 1; break}
            }
            if {!$hit} continue
            set outcome $result
            if {$result ne "T10"} {return $outcome}
            break
        }
    }
    return $outcome
}

# Queue entry lines, one per job, each ended by a line end.
proc parse_queue {command output} {
    global queue_layouts t4_job1 t4_job2 t4_size
    set lines [split $output "\n"]
    if {[llength $lines] > 0 && [lindex $lines end] eq ""} {
        set lines [lrange $lines 0 end-1]
    }
    set outcome [detect_queue $lines]
    set entries ""
    switch -- $outcome {
        password {
            seterror "The current printer is prompting for a password\nConfigure printer not to prompt for passwords"
            return -code error -errorcode QLN_NODUMP ""
        }
        unrecognised {
            if {[llength $lines] == 0} {return ""}
            seterror "Failed to identify type of output from: " [cpp_shown $command]
            seterror "Output was:\n" [lindex $lines 0]
            return -code error -errorcode QLN_NODUMP ""
        }
        T10 {return ""}
        T4 {
            set sized 0
            set started 0
            foreach line $lines {
                if {[regexp -- $t4_job1 $line -> f(job) f(owner) f(month) f(day) f(hour) f(minute)] ||
                    [regexp -- $t4_job2 $line -> f(job) f(owner) f(month) f(day) f(hour) f(minute)]} {
                    set f(file) $f(job)
                    set sized 0
                    set started 1
                } elseif {[regexp -- $t4_size $line -> size]} {
                    if {!$started} {error "size line before any job line: $line"}
                    set f(size) $size
                    set sized 1
                } else {
                    continue
                }
                if {$sized} {
                    set entry [entry_line f]
                    if {$entry ne ""} {append entries $entry "\n"}
                }
            }
            return $entries
        }
    }
    lassign [dict get $queue_layouts $outcome] patterns roles fixed
    foreach line $lines {
        foreach pattern $patterns {
            set groups [regexp -inline -- $pattern $line]
            if {[llength $groups] > 0} break
        }
        if {[llength $groups] == 0} continue
        array unset f
        foreach role $roles value [lrange $groups 1 end] {
            # Entry fields are blank-separated: no field keeps a blank.
            if {$role ne "" && $role ne "-"} {set f($role) [string map {" " _} $value]}
        }
        foreach {field value} $fixed {
            if {$field eq "file=job"} {
                set f(file) $f(job)
                continue
            }
            set f($field) $value
        }
        set entry [entry_line f]
        if {$entry ne ""} {append entries $entry "\n"}
    }
    return $entries
}

# ---- Actions -------------------------------------------------------------

proc list_printers {command} {
    global opval errval
    set opval [parse_printers [run_command $command]]
}

proc print_file {command file} {
    global opval errval
    if {![file exists $file]} {
        seterror "File: " $file " doesn't exist\nThis means that a print job has been removed from the spool directory before\nthe file was printed"
        return
    }
    if {![file readable $file]} {
        seterror "File: " $file " isn't readable\nThis means that a print job will not be able to complete"
        return
    }
    if {![file isfile $file]} {
        seterror "File: " $file " isn't a normal file\nThis may mean that the spool directory conflicts with another program"
        return
    }
    set directory [file dirname $file]
    if {![file writable $directory]} {
        seterror "Directory: " $directory " isn't writable\nThis means that after printing the file, it will not be removed.\nThis may cause your spool directory to fille up"
        return
    }
    set opval [run_command $command]
    if {[file exists $file]} {
        file delete -- $file
    }
}

proc get_queue {command queue} {
    global opval errval
    set lock "$queue.lck"
    if {![file exists $lock]} {
        seterror "File: " $lock " doesn't exist\nThis means that the print queues for this printer will not get updated"
        return
    }
    set entries [parse_queue $command [run_command $command]]
    set lines [split $entries "\n"]
    if {[llength $lines] > 0 && [lindex $lines end] eq ""} {
        set lines [lrange $lines 0 end-1]
    }
    cpp_dump_queue $lock {*}$lines
    # One rename(2): readers find the old queue or the new one, never none.
    cpp_rename $lock $queue
}

proc remove_job {command id} {
    global opval errval
    set output [run_command $command >/dev/null]
    set opval $output
    set errval $output
}

# ---- Top level -----------------------------------------------------------

set actions {
    --help 1 {} "Extra argument(s) after --help"
    --version 1 {} "Extra argument(s) after --version"
    --list_printers 3 list_printers "Wrong number of arguments to --list_printers"
    --print_file 4 print_file "Wrong number of arguments to --print_file"
    --get_queue 4 get_queue "Wrong number of arguments to --get_queue"
    --remove_job 4 remove_job "Wrong number of arguments to --remove_job"
}

proc main {} {
    global main_args actions log_file opval version wrong_usage
    if {[llength $main_args] == 0} {
        seterror "Invoked with no arguments"
        usage
        set wrong_usage 1
        return
    }
    set action [lindex $main_args 0]
    set known 0
    foreach {word count procedure message} $actions {
        if {$word eq $action} {
            set known 1
            break
        }
    }
    if {!$known} {
        seterror "Unrecognised argument:" $action
        usage
        set wrong_usage 1
        return
    }
    if {[llength $main_args] != $count} {
        seterror $message
        usage
        set wrong_usage 1
        return
    }
    if {$action eq "--help"} {
        usage opval
        return
    }
    if {$action eq "--version"} {
        append opval $version "\n"
        return
    }
    set log_file "[lindex $main_args end]/errprint.log"
    set command [lindex $main_args 1]
    set values [lrange $main_args 2 end]
    foreach value $values {
        if {[refused $value]} {
            seterror "Refused argument: " $value
            return
        }
    }
    if {$procedure ne "get_queue"} {
        $procedure $command {*}[lrange $values 0 end-1]
        return
    }
    set queue [lindex $values 0]
    if {[catch {get_queue $command $queue} message options]} {
        catch {file delete -- "$queue.lck"}
        if {[dict get $options -errorcode] ne "QLN_NODUMP"} {
            seterror $message
        }
    }
}

main
