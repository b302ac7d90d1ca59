# shellcheck shell=sh
# Sourced by the packaging tests: the examples of a manual page.

# page_example PAGE N: the Nth .EX block of the manual page source PAGE (gzipped or not), with
# roff's escapes for a backslash, a minus and an apostrophe made plain; for quelvark(3), 1 is
# its program and 2 what the page says the program prints.
page_example() {
    gzip -cdf "$1" |
        awk -v wanted="$2" '/^\.EE$/ { inside = 0 } inside && count == wanted { print } /^\.EX$/ { inside = 1; ++count }' |
        plain_roff
}

# page_examples_block PAGE N: the same for the Nth .EX block of PAGE's EXAMPLES section.
page_examples_block() {
    gzip -cdf "$1" |
        awk -v wanted="$2" '/^\.SH / { examples = ($0 ~ /^\.SH "?EXAMPLES?"?$/) }
            /^\.EE$/ { inside = 0 } inside && count == wanted { print }
            examples && /^\.EX$/ { inside = 1; ++count }' |
        plain_roff
}

plain_roff() {
    sed "s/\\\\e/\\\\/g; s/\\\\-/-/g; s/\\\\(aq/'/g"
}
