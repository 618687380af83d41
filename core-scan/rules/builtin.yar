/*
 * Quenvale base rule pack: the rules the program carries and uses until a signed pack from the
 * update channel replaces them.
 *
 * A match of any rule blocks the file: each rule targets content that a legitimate mail
 * attachment has no reason to carry. The rules use plain strings, regular expressions and byte
 * checks only, no YARA modules.
 */

rule eicar_test_file
{
    meta:
        description = "EICAR anti-virus test file"
    strings:
        $a = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!"
    condition:
        $a
}

rule embedded_windows_executable
{
    meta:
        description = "A Windows program hidden inside a file that is not a program"
    strings:
        $dos = "This program cannot be run in DOS mode"
    condition:
        uint16(0) != 0x5A4D and $dos
}

rule powershell_encoded_command
{
    meta:
        description = "Starts PowerShell with an encoded (hidden) command"
    strings:
        $ps = /powershell(\.exe)?["']?[^\r\n]{0,80}\s-(e|ec|en|enc|enco|encodedcommand)\s+[A-Za-z0-9+\/=]{40}/ nocase
    condition:
        $ps
}

rule script_host_runs_programs
{
    meta:
        description = "Script that creates a Windows shell object and runs programs"
    strings:
        $shell = /(ActiveXObject|CreateObject)\s*\(\s*["']WScript\.Shell["']/ nocase
        $run1 = ".Run(" nocase
        $run2 = ".Exec(" nocase
    condition:
        $shell and ($run1 or $run2)
}

rule html_application
{
    meta:
        description = "HTML application (HTA): runs with full rights when opened"
    strings:
        $hta = "<hta:application" nocase
    condition:
        $hta
}

rule html_smuggling
{
    meta:
        description = "Web page that assembles a program file in the browser and saves it"
    strings:
        $atob = "atob(" nocase
        $blob = "new Blob(" nocase
        $save = "msSaveOrOpenBlob" nocase
        $dl = ".download" nocase
        $click = ".click()" nocase
        $bin1 = "application/octet-stream" nocase
        $bin2 = "application/x-msdownload" nocase
        $bin3 = "application/zip" nocase
    condition:
        $atob and $blob and ($save or ($dl and $click)) and any of ($bin*)
}

rule pdf_launch_action
{
    meta:
        description = "PDF that starts another program when opened"
    strings:
        $launch = "/Launch"
        $open1 = "/OpenAction"
        $open2 = "/AA"
    condition:
        uint32(0) == 0x46445025 and $launch and ($open1 or $open2)
}

rule shortcut_runs_script_host
{
    meta:
        description = "Windows shortcut that starts a command or script host"
    strings:
        $p1 = "powershell" nocase wide ascii
        $p2 = "cmd.exe" nocase wide ascii
        $p3 = "mshta" nocase wide ascii
        $p4 = "wscript" nocase wide ascii
        $p5 = "cscript" nocase wide ascii
        $p6 = "rundll32" nocase wide ascii
    condition:
        uint32(0) == 0x0000004C and uint32(4) == 0x00021401 and any of ($p*)
}

rule office_dde_field
{
    meta:
        description = "Office document field that runs a program (DDE)"
    strings:
        $dde1 = "DDEAUTO" nocase
        $dde2 = /instrText[^>]{0,64}>\s*DDE\s/ nocase
    condition:
        any of them
}
