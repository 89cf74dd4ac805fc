# Writes the library's manual pages from docs/man/busxchg.3.in (see its
# head): busxchg.3 and one busxchg_NAME.3 per family, into the directory
# outdir.
#
#   awk -v outdir=DIR -f docs/man/genman.awk docs/man/busxchg.3.in
function cap(s) { return toupper(substr(s, 1, 1)) substr(s, 2) }
function emit(file, part, f,    i, n) {
    n = count[f, part]
    for (i = 1; i <= n; i++) print text[f, part, i] > file
}
/^\.\\" @family / {
    nf++
    fname[nf] = $3
    fdesc[nf] = $0
    sub(/^\.\\" @family [^ ]+ /, "", fdesc[nf])
    part = ""
    next
}
nf > 0 && /^\.\\" @(synopsis|description|details|errors|implementers)$/ { part = substr($2, 2); next }
nf > 0 {
    if (part == "") next
    count[nf, part]++
    text[nf, part, count[nf, part]] = $0
    next
}
{ front[++nfront] = $0 }
END {
    # The families in name order, for the SEE ALSO lists.
    for (i = 1; i <= nf; i++) order[i] = i
    for (i = 2; i <= nf; i++)
        for (j = i; j > 1 && fname[order[j]] < fname[order[j - 1]]; j--) {
            t = order[j]; order[j] = order[j - 1]; order[j - 1] = t
        }

    main = outdir "/busxchg.3"
    for (k = 1; k <= nfront; k++) {
        line = front[k]
        if (line ~ /^\.Dd /) date = line
        if (line ~ /^\.Sh LIBRARY$/) { lib1 = front[k + 1]; lib2 = front[k + 2] }
        if (line == ".\\\" @synopsis-of-families") {
            for (f = 1; f <= nf; f++) emit(main, "synopsis", f)
        } else if (line == ".\\\" @families") {
            for (f = 1; f <= nf; f++) {
                print ".Ss " cap(fdesc[f]) > main
                print "The functions of" > main
                print ".Xr busxchg_" fname[f] " 3 ." > main
                emit(main, "description", f)
                if (count[f, "errors"] > 0) {
                    print ".Pp" > main
                    print "Their errors:" > main
                    emit(main, "errors", f)
                }
            }
        } else if (line == ".\\\" @implementers-of-families") {
            for (f = 1; f <= nf; f++) emit(main, "implementers", f)
        } else if (line == ".\\\" @see-also") {
            for (i = 1; i <= nf; i++)
                print ".Xr busxchg_" fname[order[i]] " 3" (i < nf ? " ," : "") > main
        } else if (line !~ /^\.\\"/) {
            print line > main
        }
    }
    close(main)

    for (f = 1; f <= nf; f++) {
        page = outdir "/busxchg_" fname[f] ".3"
        print date > page
        print ".Dt BUSXCHG_" toupper(fname[f]) " 3" > page
        print ".Os" > page
        print ".Sh NAME" > page
        n = 0
        for (i = 1; i <= count[f, "synopsis"]; i++)
            if (text[f, "synopsis", i] ~ /^\.Fn /) {
                split(text[f, "synopsis", i], w, " ")
                names[++n] = w[2]
            }
        for (i = 1; i <= n; i++) print ".Nm " names[i] (i < n ? " ," : "") > page
        print ".Nd " fdesc[f] > page
        print ".Sh LIBRARY" > page
        print lib1 > page
        print lib2 > page
        print ".Sh SYNOPSIS" > page
        print ".In busxchg.h" > page
        emit(page, "synopsis", f)
        print ".Sh DESCRIPTION" > page
        emit(page, "description", f)
        emit(page, "details", f)
        if (count[f, "implementers"] > 0) {
            print ".Sh IMPLEMENTATION NOTES" > page
            print "The library also exports these, for its loader, its tools and its tests;" > page
            print "a protocol process has no use for them." > page
            emit(page, "implementers", f)
        }
        if (count[f, "errors"] > 0) {
            print ".Sh ERRORS" > page
            emit(page, "errors", f)
        }
        print ".Sh SEE ALSO" > page
        print ".Xr busxchg 3" (nf > 1 ? " ," : "") > page
        m = 0
        for (i = 1; i <= nf; i++) if (order[i] != f) {
            m++
            print ".Xr busxchg_" fname[order[i]] " 3" (m < nf - 1 ? " ," : "") > page
        }
        close(page)
    }
}
