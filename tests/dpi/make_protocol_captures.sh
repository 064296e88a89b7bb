#!/usr/bin/env bash
# Makes the classification captures of the DPI engine's tests with real Debian clients and servers
# (run as root): the pairs talk one after the other over the loopback of a network namespace made
# for the run (DHCP over a veth pair into a second one), recorded by tcpdump into
# tests/dpi/captures/<protocol>_<server>.pcap. The packages are installed by hand for
# this script only (the tests read the committed captures):
#
#   openssh-server openssh-client postgresql postgresql-client mariadb-server mariadb-client swaks
#   python3-aiosmtpd
#   dovecot-pop3d dovecot-imapd vsftpd curl snmpd snmp snmptrapd slapd ldap-utils freeradius
#   freeradius-utils samba smbclient ngircd netcat-openbsd rpcbind dnsmasq-base isc-dhcp-client udhcpc
#   python3-pymodbus python3-serial python3-serial-asyncio mbpoll nfs-kernel-server kamailio sipsak prosody
#   gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good freediameter openssl baresip
#   rabbitmq-server amqp-tools nfs-ganesha nfs-ganesha-vfs libnfs-utils
#   libdbd-mariadb-perl libdbd-pg-perl freetds-bin
#
# Usage: make_protocol_captures.sh [OUT_DIR [FUNCTION...]]   (default: every function in ALL below)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:-$HERE/captures}
shift || true
mkdir -p "$OUT"
NS=(mfdpi-proto)
source "$HERE/../support/capture_netns.sh"

ip netns del "$NS" 2>/dev/null || true
ip netns add "$NS"
ip -n "$NS" link set lo mtu 1500 gso_max_segs 1 up
sleep 1

# Waits for a listening socket without connecting to it: a probing connection would leave a
# greeting in the next capture.
wait_listen() {  # wait_listen PORT [TENTHS_OF_A_SECOND]
    for _ in $(seq "${2:-100}"); do
        [ -n "$(in_ns "$NS" ss -Hltn "sport = :$1")" ] && return 0
        sleep 0.1
    done
    echo "nothing listens on port $1" >&2
    return 1
}

record() {  # record NAME FILTER: starts the capture of one protocol's sessions
    capture_start "$NS" lo "$OUT/$1.pcap" "$2"
}

ssh_sshd() {
    mkdir -p /run/sshd
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/host_key"
    ssh-keygen -q -t ed25519 -N '' -f "$WORK/user_key"
    cp "$WORK/user_key.pub" "$WORK/authorized_keys"
    chmod 600 "$WORK/authorized_keys"
    start "$NS" /usr/sbin/sshd -D -e -p 22 -o ListenAddress=127.0.0.1 -o HostKey="$WORK/host_key" \
        -o AuthorizedKeysFile="$WORK/authorized_keys" -o PermitRootLogin=yes -o UsePAM=no -o StrictModes=no
    local server=$LAST
    wait_listen 22
    record ssh_sshd "tcp port 22"
    in_ns "$NS" ssh -q -i "$WORK/user_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
        root@127.0.0.1 echo hello > /dev/null
    capture_stop
    stop "$server"
}

postgres_postgresql() {
    local bin=(/usr/lib/postgresql/*/bin) data=$WORK/pg
    mkdir -p "$data" && chown postgres "$data"
    runuser -u postgres -- "${bin[0]}/initdb" -A trust -U postgres -D "$data" > /dev/null
    start "$NS" runuser -u postgres -- "${bin[0]}/postgres" -D "$data" -h 127.0.0.1 -p 5432 -k "$data"
    local server=$LAST
    wait_listen 5432
    record postgres_postgresql "tcp port 5432"
    in_ns "$NS" psql "host=127.0.0.1 user=postgres dbname=postgres sslmode=disable" -q \
        -c "CREATE TABLE t (a int)" -c "INSERT INTO t VALUES (1)" -c "SELECT a FROM t" > /dev/null
    capture_stop
    stop "$server"
}

mysql_mariadb() {
    local data=$WORK/my
    mkdir -p "$data"
    mariadb-install-db --no-defaults --user=root --datadir="$data" --auth-root-authentication-method=normal \
        > /dev/null 2>&1
    start "$NS" mariadbd --no-defaults --user=root --datadir="$data" --socket="$WORK/my.sock" \
        --pid-file="$WORK/my.pid" --bind-address=127.0.0.1 --port=3306 --skip-grant-tables
    local server=$LAST
    wait_listen 3306
    record mysql_mariadb "tcp port 3306"
    in_ns "$NS" mariadb --no-defaults -h 127.0.0.1 -P 3306 -u root --skip-ssl \
        -e "CREATE DATABASE d; CREATE TABLE d.t (a INT); INSERT INTO d.t VALUES (1); SELECT a FROM d.t" > /dev/null
    capture_stop
    stop "$server"
}

# The SQL statement list of the database tests: a login with a password and a database, DDL, DML,
# a join with GROUP BY and a subquery, LIKE, a prepared statement with bound values, a missing
# table (the client stops there); server-side prepared statements with bound values (Perl's
# DBD::MariaDB, package libdbd-mariadb-perl), then a login with a wrong password.
SQL_SCRIPT="CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), price INT);
CREATE TABLE orders (id INT, item_id INT, qty INT);
INSERT INTO items VALUES (1, 'apple', 3), (2, 'pear', 5), (3, 'plum', 2);
INSERT INTO orders VALUES (1, 1, 4), (2, 1, 1), (3, 2, 7);
SELECT i.name, SUM(o.qty) FROM items i JOIN orders o ON o.item_id = i.id WHERE i.price > (SELECT MIN(price) FROM items) GROUP BY i.name;
UPDATE items SET price = price + 1 WHERE id = 3;
DELETE FROM orders WHERE qty < 2;
SELECT name FROM items WHERE name LIKE 'p%';
PREPARE s FROM 'SELECT name FROM items WHERE id = ? AND price > ?';
SET @a = 2, @b = 1;
EXECUTE s USING @a, @b;
DEALLOCATE PREPARE s;
SELECT * FROM missing_table;"

mysql_statements() {
    local data=$WORK/mys
    mkdir -p "$data"
    mariadb-install-db --no-defaults --user=root --datadir="$data" > /dev/null 2>&1
    start "$NS" mariadbd --no-defaults --user=root --datadir="$data" --socket="$WORK/mys.sock" \
        --pid-file="$WORK/mys.pid" --bind-address=127.0.0.1 --port=3306
    local server=$LAST
    wait_listen 3306
    in_ns "$NS" mariadb --no-defaults -S "$WORK/mys.sock" -u root \
        -e "CREATE DATABASE shop; DROP USER IF EXISTS ''@'localhost'; CREATE USER 'mf'@'127.0.0.1' IDENTIFIED BY 'secret'; GRANT ALL ON shop.* TO 'mf'@'127.0.0.1'; FLUSH PRIVILEGES"
    record mysql_statements "tcp port 3306"
    in_ns "$NS" mariadb --no-defaults -h 127.0.0.1 -P 3306 -u mf -psecret --skip-ssl -D shop --force \
        -e "$SQL_SCRIPT" > /dev/null 2>&1 || true
    # Server-side prepared statements with bound values (COM_STMT_PREPARE and COM_STMT_EXECUTE).
    in_ns "$NS" perl -MDBI -e '
        my $db = DBI->connect("DBI:MariaDB:database=shop;host=127.0.0.1;port=3306;mariadb_server_prepare=1",
                              "mf", "secret", {RaiseError => 1});
        my $s = $db->prepare("SELECT name FROM items WHERE id = ? AND price > ?");
        $s->execute(2, 1); $s->fetchall_arrayref;
        $s = $db->prepare("INSERT INTO orders VALUES (?, ?, ?)");
        $s->execute(9, 3, "5"); $db->disconnect;' || true
    in_ns "$NS" mariadb --no-defaults -h 127.0.0.1 -P 3306 -u mf -pwrong --skip-ssl -D shop -e "SELECT 1" \
        > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

# The statement list against PostgreSQL 15 with SCRAM-SHA-256 logins: the script's login, the
# extended query protocol with bound values (Perl's DBD::Pg), then a wrong password.
PG_SCRIPT="CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), price INT);
CREATE TABLE orders (id INT, item_id INT, qty INT);
INSERT INTO items VALUES (1, 'apple', 3), (2, 'pear', 5), (3, 'plum', 2);
INSERT INTO orders VALUES (1, 1, 4), (2, 1, 1), (3, 2, 7);
SELECT i.name, SUM(o.qty) FROM items i JOIN orders o ON o.item_id = i.id WHERE i.price > (SELECT MIN(price) FROM items) GROUP BY i.name;
UPDATE items SET price = price + 1 WHERE id = 3;
DELETE FROM orders WHERE qty < 2;
SELECT name FROM items WHERE name LIKE 'p%';
PREPARE s (int, int) AS SELECT name FROM items WHERE id = \$1 AND price > \$2;
EXECUTE s (2, 1);
DEALLOCATE s;
SELECT * FROM missing_table;"

postgres_statements() {
    local bin=(/usr/lib/postgresql/*/bin) data=$WORK/pgs
    mkdir -p "$data" && chown postgres "$data"
    echo secret > "$WORK/pgpass" && chown postgres "$WORK/pgpass"
    runuser -u postgres -- "${bin[0]}/initdb" -A scram-sha-256 --pwfile="$WORK/pgpass" -U mf -D "$data" \
        > /dev/null
    start "$NS" runuser -u postgres -- "${bin[0]}/postgres" -D "$data" -h 127.0.0.1 -p 5432 -k "$data"
    local server=$LAST
    wait_listen 5432
    in_ns "$NS" env PGPASSWORD=secret psql "host=127.0.0.1 user=mf dbname=postgres sslmode=disable" -q \
        -c "CREATE DATABASE shop" > /dev/null
    record postgres_statements "tcp port 5432"
    printf '%s\n' "$PG_SCRIPT" | in_ns "$NS" env PGPASSWORD=secret psql \
        "host=127.0.0.1 user=mf dbname=shop sslmode=disable" -q > /dev/null 2>&1 || true
    # The extended query protocol with bound values (Parse, Bind, Execute), from Perl's DBD::Pg.
    in_ns "$NS" perl -MDBI -e '
        my $db = DBI->connect("dbi:Pg:dbname=shop;host=127.0.0.1;port=5432;sslmode=disable", "mf", "secret",
                              {RaiseError => 1});
        my $s = $db->prepare("SELECT name FROM items WHERE id = ? AND price > ?");
        $s->execute(2, 1); $s->fetchall_arrayref;
        $db->do("INSERT INTO orders VALUES (?, ?, ?)", undef, 9, 3, 5); $db->disconnect;' || true
    in_ns "$NS" env PGPASSWORD=wrong psql "host=127.0.0.1 user=mf dbname=shop sslmode=disable" -c "SELECT 1" \
        > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

smtp_python() {
    start "$NS" /usr/bin/python3 -W ignore -m smtpd -n -c DebuggingServer 127.0.0.1:25
    local server=$LAST
    wait_listen 25
    record smtp_python "tcp port 25"
    in_ns "$NS" swaks --silent 2 --server 127.0.0.1:25 --from a@example.test --to b@example.test \
        --header "Subject: probe" --body "hello"
    capture_stop
    stop "$server"
}

smtp_aiosmtpd() {  # a plain message; two recipients and a CSV attachment; a refused recipient
    start "$NS" /usr/bin/python3 "$HERE/smtp_server.py" 127.0.0.1 25
    local server=$LAST
    wait_listen 25
    record smtp_aiosmtpd "tcp port 25"
    local swaks=(swaks --silent 2 --server 127.0.0.1:25 --helo client.example.test --from alice@example.test)
    in_ns "$NS" "${swaks[@]}" --to bob@example.test --header "Subject: plain message" \
        --header "Message-Id: <plain.1@example.test>" --body "hello from alice"
    in_ns "$NS" "${swaks[@]}" --to bob@example.test,carol@example.org \
        --header "Subject: =?UTF-8?Q?caf=C3=A9_report?=" --header "Message-Id: <attach.2@example.test>" \
        --body "the figures are attached" --attach-type text/csv --attach-name figures.csv \
        --attach "@$HERE/captures/smtp_attachment.csv"
    in_ns "$NS" "${swaks[@]}" --to nobody@example.test --header "Subject: refused" || true
    capture_stop
    stop "$server"
}

smtp_chunking() {  # CHUNKING: a message with the CSV attachment in three BDAT chunks, then one in a single chunk
    start "$NS" /usr/bin/python3 "$HERE/smtp_server.py" 127.0.0.1 25 chunking
    local server=$LAST
    wait_listen 25
    record smtp_chunking "tcp port 25"
    in_ns "$NS" /usr/bin/python3 "$HERE/bdat_client.py" 127.0.0.1 25 "$HERE/captures/smtp_attachment.csv"
    capture_stop
    stop "$server"
}

smtp_starttls() {  # STARTTLS accepted (TLS 1.2, RSA key exchange: smtp_tls.key decrypts it), then refused
    local key=$HERE/captures/smtp_tls.key crt=$HERE/captures/smtp_tls.crt
    [ -f "$key" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 36500 -subj "/CN=mail.example.test" \
        -keyout "$key" -out "$crt" 2> /dev/null
    start "$NS" /usr/bin/python3 "$HERE/smtp_server.py" 127.0.0.1 25 "$crt" "$key"
    local tls=$LAST
    start "$NS" /usr/bin/python3 "$HERE/smtp_server.py" 127.0.0.1 2525 "$crt" "$key" refuse
    local plain=$LAST
    wait_listen 25
    wait_listen 2525
    record smtp_starttls "tcp port 25 or tcp port 2525"
    local swaks=(swaks --silent 2 --helo client.example.test --from alice@example.test --to bob@example.test)
    in_ns "$NS" "${swaks[@]}" --server 127.0.0.1:25 --tls --tls-protocol tlsv1_2 \
        --header "Subject: over tls" --header "Message-Id: <tls.1@example.test>" --body "sealed"
    in_ns "$NS" "${swaks[@]}" --server 127.0.0.1:2525 --tls-optional \
        --header "Subject: in the clear" --header "Message-Id: <plain.2@example.test>" --body "open"
    capture_stop
    stop "$tls"
    stop "$plain"
}

# POP3 and IMAP, one user with a static password; its pid in DOVECOT. With "tls": STLS and
# STARTTLS offered with smtp_tls.key's certificate, TLS 1.2 with RSA key exchange only, so that the
# key decrypts the sessions.
dovecot_start() {
    local ssl="ssl = no"
    [ "${1:-}" = tls ] && ssl="ssl = yes
ssl_cert = <$HERE/captures/smtp_tls.crt
ssl_key = <$HERE/captures/smtp_tls.key
ssl_min_protocol = TLSv1.2
ssl_cipher_list = AES128-SHA256
ssl_prefer_server_ciphers = yes"
    mkdir -p "$WORK/dovecot" "$WORK/mail" && chmod 777 "$WORK/mail"
    cat > "$WORK/dovecot.conf" <<CONF
protocols = pop3 imap
listen = 127.0.0.1
base_dir = $WORK/dovecot
$ssl
disable_plaintext_auth = no
auth_mechanisms = plain login
log_path = /dev/null
mail_location = maildir:$WORK/mail/%u
passdb {
  driver = static
  args = password=secret
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$WORK/mail/%u
}
CONF
    start "$NS" dovecot -F -c "$WORK/dovecot.conf"
    DOVECOT=$LAST
    wait_listen 110
    wait_listen 143
}

mailbox_message() {  # mailbox_message SUBJECT MESSAGE_ID: alice's mailbox holds one message with the CSV attachment
    mkdir -p "$WORK/mail/alice/new" "$WORK/mail/alice/cur" "$WORK/mail/alice/tmp"
    swaks --dump-mail --silent 2 --from bob@example.test --to alice@example.test \
        --header "Subject: $1" --header "Message-Id: $2" \
        --body "the figures are attached" --attach-type text/csv --attach-name figures.csv \
        --attach "@$HERE/captures/smtp_attachment.csv" | tr -d '\r' > "$WORK/mail/alice/new/1.mail"
    chmod -R 777 "$WORK/mail/alice"
}

pop3_mail() {  # a message with a CSV attachment in alice's mailbox: AUTH PLAIN, LIST, UIDL, RETR; a failed login
    dovecot_start
    local server=$DOVECOT
    mailbox_message "=?UTF-8?Q?caf=C3=A9_figures?=" "<pop3.1@example.test>"
    record pop3_mail "tcp port 110"
    in_ns "$NS" curl -s pop3://alice:secret@127.0.0.1/ > /dev/null
    in_ns "$NS" curl -s -X UIDL pop3://alice:secret@127.0.0.1/ > /dev/null
    in_ns "$NS" curl -s pop3://alice:secret@127.0.0.1/1 > /dev/null
    in_ns "$NS" curl -s pop3://alice:wrong@127.0.0.1/ > /dev/null || true
    capture_stop
    stop "$server"
}

imap_mail() {  # the same mailbox over IMAP: LIST, SELECT, UID FETCH, SEARCH, STATUS; a failed login
    dovecot_start
    local server=$DOVECOT
    mailbox_message "=?UTF-8?Q?caf=C3=A9_figures?=" "<imap.1@example.test>"
    record imap_mail "tcp port 143"
    local url=imap://alice:secret@127.0.0.1
    in_ns "$NS" curl -s "$url/" > /dev/null
    in_ns "$NS" curl -s "$url/INBOX;UID=1" > /dev/null
    in_ns "$NS" curl -s -X "SEARCH ALL" "$url/INBOX" > /dev/null
    in_ns "$NS" curl -s -X "STATUS INBOX (MESSAGES UIDNEXT)" "$url/" > /dev/null
    in_ns "$NS" curl -s imap://alice:wrong@127.0.0.1/ > /dev/null || true
    capture_stop
    stop "$server"
}

mail_starttls() {  # curl --ssl-reqd: POP3 STLS (LIST, RETR) and IMAP STARTTLS (UID FETCH); then both refused
    dovecot_start tls
    local server=$DOVECOT
    mailbox_message "sealed figures" "<tls.2@example.test>"
    record mail_starttls "tcp port 110 or tcp port 143"
    local curl=(curl -s -k --ssl-reqd --tls-max 1.2 --ciphers AES128-SHA256)
    in_ns "$NS" "${curl[@]}" pop3://alice:secret@127.0.0.1/1 > /dev/null
    in_ns "$NS" "${curl[@]}" "imap://alice:secret@127.0.0.1/INBOX;UID=1" > /dev/null
    stop "$server"
    dovecot_start
    server=$DOVECOT
    in_ns "$NS" /usr/bin/python3 "$HERE/mail_refused_tls.py" 127.0.0.1
    capture_stop
    stop "$server"
}

mail_dovecot() {
    dovecot_start
    local server=$DOVECOT
    record pop3_dovecot "tcp port 110"
    in_ns "$NS" curl -s pop3://alice:secret@127.0.0.1/ > /dev/null
    capture_stop
    record imap_dovecot "tcp port 143"
    in_ns "$NS" curl -s "imap://alice:secret@127.0.0.1/INBOX?ALL" > /dev/null || true
    capture_stop
    stop "$server"
}

ftp_vsftpd() {
    mkdir -p "$WORK/ftp" && echo "hello" > "$WORK/ftp/file.txt"
    cat > "$WORK/vsftpd.conf" <<CONF
listen=YES
listen_address=127.0.0.1
background=NO
anonymous_enable=YES
local_enable=NO
anon_root=$WORK/ftp
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
CONF
    start "$NS" vsftpd "$WORK/vsftpd.conf"
    local server=$LAST
    wait_listen 21
    record ftp_vsftpd "tcp port 21"
    in_ns "$NS" curl -s ftp://127.0.0.1/file.txt > /dev/null
    capture_stop
    stop "$server"
}

# Transfers with their data connections: LIST over EPSV, RETR over PASV and over active PORT (the
# server connects from port 20), STOR of a file, and RETR of a missing file (550); the greeting is
# a multi-line reply.
ftp_transfers() {
    mkdir -p "$WORK/ftpx/upload" && printf 'hello from vsftpd\n' > "$WORK/ftpx/file.txt"
    chown ftp "$WORK/ftpx/upload"
    chmod 555 "$WORK/ftpx"
    printf 'Welcome to the test FTP server.\nAnonymous transfers only.\n' > "$WORK/ftp-banner"
    cat > "$WORK/vsftpd-x.conf" <<CONF
listen=YES
listen_address=127.0.0.1
background=NO
anonymous_enable=YES
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_umask=022
anon_root=$WORK/ftpx
connect_from_port_20=YES
banner_file=$WORK/ftp-banner
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
xferlog_enable=NO
CONF
    printf 'uploaded by curl\n' > "$WORK/new.txt"
    start "$NS" vsftpd "$WORK/vsftpd-x.conf"
    local server=$LAST
    wait_listen 21
    record ftp_transfers "tcp"
    in_ns "$NS" curl -s ftp://127.0.0.1/ > /dev/null
    in_ns "$NS" curl -s --disable-epsv ftp://127.0.0.1/file.txt > /dev/null
    in_ns "$NS" curl -s -P 127.0.0.1 --disable-eprt ftp://127.0.0.1/file.txt > /dev/null
    in_ns "$NS" curl -s -T "$WORK/new.txt" ftp://127.0.0.1/upload/new.txt
    in_ns "$NS" curl -s --ignore-content-length ftp://127.0.0.1/missing.txt > /dev/null || true
    capture_stop
    stop "$server"
}

snmp_snmpd() {
    echo "rocommunity public 127.0.0.1" > "$WORK/snmpd.conf"
    start "$NS" snmpd -f -Ln -C -c "$WORK/snmpd.conf" udp:127.0.0.1:161
    local server=$LAST
    sleep 1
    record snmp_snmpd "udp port 161"
    in_ns "$NS" snmpget -v2c -c public 127.0.0.1 1.3.6.1.2.1.1.1.0 > /dev/null
    in_ns "$NS" snmpget -v1 -c public 127.0.0.1 1.3.6.1.2.1.1.5.0 > /dev/null
    capture_stop
    stop "$server"
}

snmp_exchanges() {  # get, getnext, walk, bulkget, v1 get, set, noSuchObject, wrong community, trap
    printf 'rocommunity public 127.0.0.1\nrwcommunity private 127.0.0.1\n' > "$WORK/snmpd-rw.conf"
    start "$NS" snmpd -f -Ln -C -c "$WORK/snmpd-rw.conf" udp:127.0.0.1:161
    local server=$LAST
    printf 'disableAuthorization yes\n' > "$WORK/snmptrapd.conf"
    start "$NS" snmptrapd -f -Ln -C -c "$WORK/snmptrapd.conf" udp:127.0.0.1:162
    local traps=$LAST
    sleep 1
    record snmp_exchanges "udp port 161 or udp port 162"
    local v2=(-v2c -c public -On 127.0.0.1)
    in_ns "$NS" snmpget "${v2[@]}" 1.3.6.1.2.1.1.1.0 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.3.0 > /dev/null
    in_ns "$NS" snmpgetnext "${v2[@]}" 1.3.6.1.2.1.1.1.0 > /dev/null
    in_ns "$NS" snmpwalk "${v2[@]}" 1.3.6.1.2.1.1.9.1.2 > /dev/null
    in_ns "$NS" snmpbulkget -Cn0 -Cr3 "${v2[@]}" 1.3.6.1.2.1.2.2.1 > /dev/null
    in_ns "$NS" snmpget -v1 -c public 127.0.0.1 1.3.6.1.2.1.1.5.0 > /dev/null
    in_ns "$NS" snmpset -v2c -c private 127.0.0.1 1.3.6.1.2.1.1.6.0 s lab > /dev/null
    in_ns "$NS" snmpget "${v2[@]}" 1.3.6.1.2.1.99.1.0 > /dev/null
    in_ns "$NS" snmpget -v2c -c wrong -t 1 -r 0 127.0.0.1 1.3.6.1.2.1.1.5.0 > /dev/null 2>&1 || true
    in_ns "$NS" snmptrap -v2c -c public 127.0.0.1:162 '' 1.3.6.1.6.3.1.1.5.1 1.3.6.1.2.1.1.5.0 s probe
    capture_stop
    stop "$traps"
    stop "$server"
}

ldap_slapd() {
    mkdir -p "$WORK/ldap"
    cat > "$WORK/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
pidfile $WORK/slapd.pid
moduleload back_mdb
database mdb
suffix "dc=example,dc=test"
rootdn "cn=admin,dc=example,dc=test"
rootpw secret
directory $WORK/ldap
CONF
    start "$NS" slapd -d 0 -f "$WORK/slapd.conf" -h ldap://127.0.0.1:389/
    local server=$LAST
    wait_listen 389
    record ldap_slapd "tcp port 389"
    printf 'dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n' |
        in_ns "$NS" ldapadd -x -H ldap://127.0.0.1 -D cn=admin,dc=example,dc=test -w secret > /dev/null
    in_ns "$NS" ldapsearch -x -H ldap://127.0.0.1 -b dc=example,dc=test "(objectClass=*)" > /dev/null
    capture_stop
    stop "$server"
}

ldap_exchanges() {  # add, search with a filter and one level, modify, compare, delete, bad password, missing base
    mkdir -p "$WORK/ldapx"
    cat > "$WORK/slapd-x.conf" <<CONF
include /etc/ldap/schema/core.schema
pidfile $WORK/slapd-x.pid
moduleload back_mdb
database mdb
suffix "dc=example,dc=test"
rootdn "cn=admin,dc=example,dc=test"
rootpw secret
directory $WORK/ldapx
CONF
    start "$NS" slapd -d 0 -f "$WORK/slapd-x.conf" -h ldap://127.0.0.1:389/
    local server=$LAST
    wait_listen 389
    record ldap_exchanges "tcp port 389"
    local bind=(-x -H ldap://127.0.0.1 -D cn=admin,dc=example,dc=test -w secret)
    # The person's description is longer than a segment: its add request is split.
    { printf 'dn: dc=example,dc=test\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n'
      printf 'dn: ou=people,dc=example,dc=test\nobjectClass: organizationalUnit\nou: people\n\n'
      printf 'dn: cn=alice,ou=people,dc=example,dc=test\nobjectClass: person\ncn: alice\nsn: Smith\n'
      printf 'description: %s\n\n' "$(head -c 3000 /dev/zero | tr '\0' a)"
      printf 'dn: cn=bob,ou=people,dc=example,dc=test\nobjectClass: person\ncn: bob\nsn: Jones\n'; } |
        in_ns "$NS" ldapadd "${bind[@]}" > /dev/null
    in_ns "$NS" ldapsearch "${bind[@]}" -b ou=people,dc=example,dc=test -s one "(&(objectClass=person)(sn=Smith))" cn sn > /dev/null
    printf 'dn: cn=bob,ou=people,dc=example,dc=test\nchangetype: modify\nreplace: sn\nsn: Brown\n-\nadd: description\ndescription: moved\n' |
        in_ns "$NS" ldapmodify "${bind[@]}" > /dev/null
    in_ns "$NS" ldapcompare "${bind[@]}" cn=bob,ou=people,dc=example,dc=test sn:Brown > /dev/null || true
    in_ns "$NS" ldapdelete "${bind[@]}" cn=bob,ou=people,dc=example,dc=test
    in_ns "$NS" ldapsearch -x -H ldap://127.0.0.1 -D cn=admin,dc=example,dc=test -w wrong -b dc=example,dc=test > /dev/null 2>&1 || true
    in_ns "$NS" ldapsearch "${bind[@]}" -b ou=missing,dc=example,dc=test "(cn=*)" > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

radius_freeradius() {  # the packaged configuration: client localhost, secret testing123
    start "$NS" freeradius -f -lstdout
    local server=$LAST
    sleep 2
    record radius_freeradius "udp port 1812 or udp port 1813"
    in_ns "$NS" radtest -t pap alice secret 127.0.0.1 0 testing123 > /dev/null || true
    printf 'User-Name = alice\nAcct-Status-Type = Start\nAcct-Session-Id = 1\n' |
        in_ns "$NS" radclient -q 127.0.0.1:1813 acct testing123 || true
    capture_stop
    stop "$server"
}

radius_exchanges() {  # PAP accept and reject, CHAP accept, accounting start and stop: user alice
    cp -a /etc/freeradius/3.0 "$WORK/raddb"
    { printf 'alice Cleartext-Password := "secret"\n\tReply-Message := "welcome", Class := "gold",'
      printf ' Session-Timeout := 3600\n\n'; cat /etc/freeradius/3.0/mods-config/files/authorize; } \
        > "$WORK/raddb/mods-config/files/authorize"
    start "$NS" freeradius -f -lstdout -d "$WORK/raddb"
    local server=$LAST
    sleep 2
    record radius_exchanges "udp port 1812 or udp port 1813"
    in_ns "$NS" radtest -t pap alice secret 127.0.0.1 7 testing123 > /dev/null || true
    in_ns "$NS" radtest -t pap alice wrong 127.0.0.1 7 testing123 > /dev/null || true
    in_ns "$NS" radtest -t chap alice secret 127.0.0.1 7 testing123 > /dev/null || true
    for status in Start Stop; do
        printf 'User-Name = alice\nAcct-Status-Type = %s\nAcct-Session-Id = "s-1"\nNAS-IP-Address = 127.0.0.1\nNAS-Port = 7\nFramed-IP-Address = 10.9.8.7\nAcct-Input-Octets = 4294967295\nAcct-Session-Time = 60\n' "$status" |
            in_ns "$NS" radclient -q 127.0.0.1:1813 acct testing123 || true
    done
    capture_stop
    stop "$server"
}

smb_samba() {  # smbclient (SMB3, NTLMSSP as guest) against a writable guest share
    local d=$WORK/samba
    mkdir -p "$d"/{private,lock,state,cache,pid,share,up} && echo hello > "$d/share/file.txt"
    echo second file > "$d/share/two.txt" && echo put me > "$d/up/new.txt"
    chmod 777 "$d/share"
    cat > "$WORK/smb.conf" <<CONF
[global]
  workgroup = EXAMPLE
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  private dir = $d/private
  lock directory = $d/lock
  state directory = $d/state
  cache directory = $d/cache
  pid directory = $d/pid
  map to guest = Bad User
  log file = /dev/null
  server signing = disabled
  client signing = disabled
  server smb encrypt = off
[share]
  path = $d/share
  guest ok = yes
  read only = no
  force user = root
CONF
    start "$NS" smbd --foreground --no-process-group -s "$WORK/smb.conf"
    local server=$LAST
    wait_listen 445
    record smb_samba "tcp port 445"
    in_ns "$NS" smbclient -s "$WORK/smb.conf" -m SMB3 //127.0.0.1/share -U guest% -c \
        "ls; get file.txt /dev/null; get two.txt /dev/null; lcd $d/up; put new.txt; mkdir dir; rmdir dir; del new.txt" \
        > /dev/null 2>&1 || true
    in_ns "$NS" smbclient -s "$WORK/smb.conf" -m SMB3 //127.0.0.1/missing -U guest% -c ls > /dev/null 2>&1 || true
    in_ns "$NS" smbclient -s "$WORK/smb.conf" -m SMB3 -L //127.0.0.1 -U guest% > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

irc_ngircd() {  # the client's lines are sent with nc
    cat > "$WORK/ngircd.conf" <<CONF
[Global]
  Name = irc.example.test
  Info = probe
  Listen = 127.0.0.1
  Ports = 6667
  PidFile = $WORK/ngircd.pid
  MotdPhrase = hello
[Options]
  PAM = no
  Ident = no
  DNS = no
CONF
    start "$NS" ngircd -n -f "$WORK/ngircd.conf"
    local server=$LAST
    wait_listen 6667
    record irc_ngircd "tcp port 6667"
    { printf 'NICK alice\r\nUSER alice 0 * :Alice\r\n'; sleep 1; printf 'JOIN #probe\r\nQUIT :bye\r\n'; sleep 1; } |
        in_ns "$NS" nc -q 1 127.0.0.1 6667 > /dev/null || true
    capture_stop
    stop "$server"
}

rpc_rpcbind() {  # the port mapper over TCP and UDP
    mkdir -p /run/rpcbind
    start "$NS" rpcbind -f
    local server=$LAST
    wait_listen 111
    record rpc_rpcbind "port 111"
    in_ns "$NS" rpcinfo -p 127.0.0.1 > /dev/null
    in_ns "$NS" rpcinfo -T udp 127.0.0.1 100000 2 > /dev/null
    capture_stop
    stop "$server"
}

dhcp_dnsmasq() {  # ISC dhclient, then busybox udhcpc, in a second namespace over a veth pair
    local client=mfdpi-dhcpc
    NS+=("$client")
    ip netns add "$client"
    ip link add mfdpi-d0 netns "$NS" type veth peer name mfdpi-d1 netns "$client"
    ip -n "$NS" addr add 10.77.0.1/24 dev mfdpi-d0
    ip -n "$NS" link set mfdpi-d0 up
    ip -n "$client" link set mfdpi-d1 up
    start "$NS" dnsmasq --no-daemon --port=0 --interface=mfdpi-d0 --bind-interfaces \
        --dhcp-range=10.77.0.10,10.77.0.20,1h --dhcp-leasefile="$WORK/leases" --log-facility=/dev/null \
        --dhcp-option=option:dns-server,10.77.0.53,10.77.0.54 --dhcp-option=option:domain-name,marrowfin.test \
        --dhcp-option=option:router,10.77.0.1
    local server=$LAST
    sleep 1
    capture_start "$NS" mfdpi-d0 "$OUT/dhcp_dnsmasq.pcap" "udp port 67 or udp port 68"
    printf 'send host-name "mf-dhclient";\nsend vendor-class-identifier "marrowfin-dhclient";\n' > "$WORK/dhclient.conf"
    in_ns "$client" dhclient -1 -cf "$WORK/dhclient.conf" -sf /bin/true -lf "$WORK/dhclient.leases" \
        -pf "$WORK/dhclient.pid" mfdpi-d1
    # The lease's address on the link, so that the RELEASE can be sent from it.
    local leased
    leased=$(sed -n 's/^ *fixed-address \(.*\);/\1/p' "$WORK/dhclient.leases" | tail -1)
    ip -n "$client" addr add "$leased/24" dev mfdpi-d1
    in_ns "$client" dhclient -r -cf "$WORK/dhclient.conf" -sf /bin/true -lf "$WORK/dhclient.leases" \
        -pf "$WORK/dhclient.pid" mfdpi-d1
    ip -n "$client" addr flush dev mfdpi-d1
    printf '#!/bin/sh\n[ "$1" = bound ] && ip addr add "$ip/24" dev "$interface"\nexit 0\n' > "$WORK/udhcpc.sh"
    chmod +x "$WORK/udhcpc.sh"
    # -R: a RELEASE when it quits, after the lease (-q).
    in_ns "$client" udhcpc -i mfdpi-d1 -f -q -n -R -t 3 -s "$WORK/udhcpc.sh" -x hostname:mf-udhcpc -V marrowfin-udhcpc \
        > /dev/null 2>&1
    capture_stop
    stop "$server"
}

modbus_pymodbus() {  # pymodbus's TCP server and client: reads and writes of every kind, one exception
    start "$NS" /usr/bin/python3 -c '
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer
blocks = {k: ModbusSequentialDataBlock(0, [7] * 100) for k in ("di", "co", "hr", "ir")}
StartTcpServer(context=ModbusServerContext(slaves=ModbusSlaveContext(**blocks), single=True),
               address=("127.0.0.1", 502))'
    local server=$LAST
    wait_listen 502
    record modbus_pymodbus "tcp port 502"
    in_ns "$NS" mbpoll -m tcp -a 1 -r 1 -c 4 -t 4 -1 -q 127.0.0.1 > /dev/null
    in_ns "$NS" /usr/bin/python3 -c '
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=502)
c.connect()
c.read_coils(1, 10, slave=1)
c.read_discrete_inputs(2, 3, slave=1)
c.read_holding_registers(3, 2, slave=1)
c.read_input_registers(4, 1, slave=1)
c.write_coil(5, True, slave=1)
c.write_register(6, 0x1234, slave=1)
c.write_coils(7, [True, False, True, True, False, False, True, True, True], slave=1)
c.write_registers(8, [1, 2, 0xabcd], slave=1)
c.read_holding_registers(500, 2, slave=1)  # past the block: an exception response
c.close()'
    capture_stop
    stop "$server"
}

mount_mountd() {  # rpc.mountd registered with rpcbind, asked for its exports by showmount
    mkdir -p /run/rpcbind
    start "$NS" rpcbind -f
    local portmapper=$LAST
    wait_listen 111
    start "$NS" rpc.mountd -F -p 20048
    local server=$LAST
    wait_listen 20048
    record mount_mountd "port 20048"
    in_ns "$NS" showmount -e 127.0.0.1 > /dev/null
    capture_stop
    stop "$server"
    stop "$portmapper"
}

sip_kamailio() {  # kamailio answers every request with 200; sipsak sends OPTIONS
    cat > "$WORK/kamailio.cfg" <<CONF
#!KAMAILIO
listen=udp:127.0.0.1:5060
children=1
debug=0
log_stderror=yes
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "sl.so"
request_route {
    sl_send_reply("200", "OK");
}
CONF
    start "$NS" kamailio -DD -E -f "$WORK/kamailio.cfg" -P "$WORK/kamailio.pid" -Y "$WORK"
    local server=$LAST
    sleep 2
    record sip_kamailio "udp port 5060"
    in_ns "$NS" sipsak -s sip:probe@127.0.0.1 > /dev/null
    capture_stop
    stop "$server"
}

jabber_prosody() {  # the client's stream opening is sent with nc
    mkdir -p "$WORK/prosody" && chmod 777 "$WORK/prosody"
    cat > "$WORK/prosody.cfg.lua" <<CONF
run_as_root = true
daemonize = false
pidfile = "$WORK/prosody.pid"
data_path = "$WORK/prosody"
interfaces = { "127.0.0.1" }
c2s_ports = { 5222 }
s2s_ports = { }
modules_enabled = { "saslauth"; "disco" }
c2s_require_encryption = false
log = { error = "*stderr" }
VirtualHost "example.test"
CONF
    start "$NS" prosody --config "$WORK/prosody.cfg.lua" -F
    local server=$LAST
    wait_listen 5222
    record jabber_prosody "tcp port 5222"
    {
        printf "<?xml version='1.0'?><stream:stream to='example.test' xmlns='jabber:client' "
        printf "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
        sleep 1
        printf '</stream:stream>'
        sleep 1
    } | in_ns "$NS" nc -q 1 127.0.0.1 5222 > /dev/null || true
    capture_stop
    stop "$server"
}

rtp_gstreamer() {  # PCMU over RTP with its RTCP reports, from rtpbin to plain UDP receivers
    start "$NS" gst-launch-1.0 -q udpsrc address=127.0.0.1 port=5004 ! fakesink
    local rtp=$LAST
    start "$NS" gst-launch-1.0 -q udpsrc address=127.0.0.1 port=5005 ! fakesink
    local rtcp=$LAST
    sleep 1
    record rtp_gstreamer "udp port 5004 or udp port 5005"
    in_ns "$NS" gst-launch-1.0 -q audiotestsrc num-buffers=120 samplesperbuffer=160 ! audio/x-raw,rate=8000 ! \
        mulawenc ! rtppcmupay ! rtpbin.send_rtp_sink_0 rtpbin name=rtpbin \
        rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port=5004 \
        rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=5005 sync=false async=false
    capture_stop
    stop "$rtp"
    stop "$rtcp"
}

kamailio_registrar() {  # Kamailio as registrar and stateful proxy on 127.0.0.1:5060; its pid in KAMAILIO
    cat > "$WORK/kamailio-proxy.cfg" <<CONF
#!KAMAILIO
listen=udp:127.0.0.1:5060
children=1
debug=0
log_stderror=yes
mpath="/usr/lib/x86_64-linux-gnu/kamailio/modules/"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "siputils.so"
loadmodule "textops.so"
request_route {
    if (has_totag()) {
        if (loose_route() || is_method("ACK")) { t_relay(); exit; }
        sl_send_reply("404", "Not Found");
        exit;
    }
    if (is_method("CANCEL")) { t_relay(); exit; }
    if (is_method("REGISTER")) { save("location"); exit; }
    if (\$rU == \$null) { sl_send_reply("200", "OK"); exit; }
    if (is_method("INVITE")) record_route();
    if (!lookup("location")) { sl_send_reply("404", "Not Found"); exit; }
    t_relay();
}
CONF
    start "$NS" kamailio -DD -E -f "$WORK/kamailio-proxy.cfg" -P "$WORK/kamailio-proxy.pid" -Y "$WORK"
    KAMAILIO=$LAST
    sleep 2
}

sip_sipsak() {  # sipsak against Kamailio: OPTIONS to the server, a REGISTER, OPTIONS to an unknown user (404)
    kamailio_registrar
    record sip_sipsak "udp port 5060"
    in_ns "$NS" sipsak -s sip:127.0.0.1 > /dev/null
    in_ns "$NS" sipsak -U -i -s sip:alice@127.0.0.1 > /dev/null
    in_ns "$NS" sipsak -s sip:nobody@127.0.0.1 > /dev/null || true  # sipsak exits 1 on a 404
    capture_stop
    stop "$KAMAILIO"
}

baresip_account() {  # baresip_account NAME PORT: a config dir for one user agent, answering by itself
    mkdir -p "$WORK/$1"
    cat > "$WORK/$1/config" <<CONF
sip_listen		127.0.0.1:$2
net_interface		127.0.0.1
audio_source		ausine,440
audio_player		aubridge,sink-$1
audio_alert		aubridge,alert-$1
ausrc_srate		48000
auplay_srate		48000
ausrc_channels		2
rtcp_mux		no
module_path		/usr/lib/baresip/modules
module			g711.so
module			ausine.so
module			aubridge.so
module			account.so
module_app		menu.so
CONF
    echo "<sip:$1@127.0.0.1>;regint=60;audio_codecs=PCMU;answermode=auto;outbound=\"sip:127.0.0.1:5060\"" \
        > "$WORK/$1/accounts"
    : > "$WORK/$1/contacts"
}

sip_call() {  # two baresip agents through Kamailio: REGISTERs, INVITE with SDP, 180, 200, ACK, 7 s of PCMU both ways with RTCP, BYE
    kamailio_registrar
    baresip_account alice 5070
    baresip_account bob 5080
    record sip_call "udp"
    start "$NS" baresip -f "$WORK/bob"
    local bob=$LAST
    sleep 2
    in_ns "$NS" timeout 20 baresip -f "$WORK/alice" -e "/dial sip:bob@127.0.0.1" -t 7 < /dev/null > /dev/null 2>&1
    capture_stop
    stop "$bob"
    stop "$KAMAILIO"
}

rtp_rtpbin() {  # rtpbin to rtpbin without signalling: PCMU one way, sender reports one way, receiver reports back
    start "$NS" gst-launch-1.0 -q rtpbin name=rtpbin \
        udpsrc address=127.0.0.1 port=5004 caps="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0" ! \
        rtpbin.recv_rtp_sink_0 rtpbin. ! rtppcmudepay ! fakesink \
        udpsrc address=127.0.0.1 port=5005 ! rtpbin.recv_rtcp_sink_0 \
        rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=5009 sync=false async=false
    local receiver=$LAST
    sleep 1
    record rtp_rtpbin "udp port 5004 or udp port 5005 or udp port 5009"
    # The sender's report receiver never ends its pipeline: it is stopped once the 3 s are sent.
    start "$NS" gst-launch-1.0 -q rtpbin name=rtpbin audiotestsrc num-buffers=150 samplesperbuffer=160 ! \
        audio/x-raw,rate=8000 ! mulawenc ! rtppcmupay ! rtpbin.send_rtp_sink_0 \
        rtpbin.send_rtp_src_0 ! udpsink host=127.0.0.1 port=5004 \
        rtpbin.send_rtcp_src_0 ! udpsink host=127.0.0.1 port=5005 sync=false async=false \
        udpsrc address=127.0.0.1 port=5009 ! rtpbin.recv_rtcp_sink_0
    local sender=$LAST
    sleep 6
    capture_stop
    stop "$sender"
    stop "$receiver"
}

diameter_freediameter() {  # two freeDiameter peers exchange capabilities, a watchdog and a disconnect
    # freeDiameter does not announce loopback addresses: the peers get two of their own, on a
    # veth pair inside the namespace (traffic between them still goes over its loopback).
    ip -n "$NS" link add mfdpi-v0 type veth peer name mfdpi-v1
    ip -n "$NS" addr add 10.78.0.1/24 dev mfdpi-v0
    ip -n "$NS" addr add 10.78.0.2/24 dev mfdpi-v1
    ip -n "$NS" link set mfdpi-v0 up
    ip -n "$NS" link set mfdpi-v1 up
    for side in a:1:5868:b:2 b:2:5869:a:1; do
        IFS=: read -r me address secport peer peeraddress <<< "$side"
        # The certificate must name the identity, even though the peers talk without TLS.
        openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$me.example.test" \
            -keyout "$WORK/fd-$me.key" -out "$WORK/fd-$me.crt" 2> /dev/null
        cat > "$WORK/fd-$me.conf" <<CONF
Identity = "$me.example.test";
Realm = "example.test";
Port = 3868;
SecPort = $secport;
No_SCTP;
No_IPv6;
ListenOn = "10.78.0.$address";
TwTimer = 6;
TLS_Cred = "$WORK/fd-$me.crt", "$WORK/fd-$me.key";
TLS_CA = "$WORK/fd-$me.crt";
ConnectPeer = "$peer.example.test" { ConnectTo = "10.78.0.$peeraddress"; No_TLS; };
CONF
    done
    record diameter_freediameter "tcp port 3868"
    start "$NS" freeDiameterd -c "$WORK/fd-a.conf"
    local a=$LAST
    start "$NS" freeDiameterd -c "$WORK/fd-b.conf"
    local b=$LAST
    sleep 8
    stop "$a"
    stop "$b"
    capture_stop
}

amqp_rabbitmq() {  # a queue declared, a message published and fetched with amqp-tools
    mkdir -p "$WORK/rabbitmq" && echo "[]." > "$WORK/rabbitmq/plugins"
    start "$NS" env HOME="$WORK/rabbitmq" RABBITMQ_NODENAME=probe@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
        RABBITMQ_NODE_PORT=5672 RABBITMQ_DIST_PORT=25672 RABBITMQ_MNESIA_BASE="$WORK/rabbitmq/mnesia" \
        RABBITMQ_LOG_BASE="$WORK/rabbitmq/log" RABBITMQ_ENABLED_PLUGINS_FILE="$WORK/rabbitmq/plugins" \
        RABBITMQ_PID_FILE="$WORK/rabbitmq/pid" /usr/lib/rabbitmq/bin/rabbitmq-server
    local server=$LAST
    wait_listen 5672 600
    record amqp_rabbitmq "tcp port 5672"
    local url=amqp://guest:guest@127.0.0.1
    in_ns "$NS" amqp-declare-queue -u "$url" -q probe > /dev/null
    in_ns "$NS" amqp-publish -u "$url" -r probe -b hello
    in_ns "$NS" amqp-get -u "$url" -q probe > /dev/null
    capture_stop
    stop "$server"
    in_ns "$NS" epmd -kill > /dev/null  # the Erlang port mapper the broker started
}

nfs_ganesha() {  # NFS-Ganesha over TCP with rpcbind; libnfs lists, reads, copies 50 KB both ways, renames
    local export=/tmp/marrowfin-nfs-export  # a fixed path: the clients mount it by name
    rm -rf "$export" && mkdir -p "$export" /run/rpcbind
    echo hello > "$export/hello.txt"
    { yes marrowfin || true; } | head -c 51200 > "$WORK/up.bin"
    cat > "$WORK/ganesha.conf" <<CONF
NFS_CORE_PARAM { Protocols = 3, 4; MNT_Port = 20048; NFS_Port = 2049; Enable_NLM = false; Enable_RQUOTA = false; }
NFSv4 { Graceless = true; }
EXPORT {
    Export_Id = 1; Path = $export; Pseudo = /export; Access_Type = RW; Squash = No_Root_Squash;
    Protocols = 3, 4; Transports = TCP; SecType = sys; FSAL { Name = VFS; }
}
CONF
    start "$NS" rpcbind -f
    local portmapper=$LAST
    wait_listen 111
    start "$NS" ganesha.nfsd -F -f "$WORK/ganesha.conf" -L "$WORK/ganesha.log" -p "$WORK/ganesha.pid"
    local server=$LAST
    wait_listen 2049 200
    wait_listen 20048
    record nfs_ganesha "port 111 or port 2049 or port 20048"
    local url=nfs://127.0.0.1$export
    in_ns "$NS" nfs-ls "$url" > /dev/null
    in_ns "$NS" nfs-cat "$url/hello.txt" > /dev/null
    in_ns "$NS" nfs-cp "$WORK/up.bin" "$url/up.bin" > /dev/null
    in_ns "$NS" nfs-cp "$url/up.bin" "$WORK/down.bin" > /dev/null
    cmp "$WORK/up.bin" "$WORK/down.bin"
    # libnfs-utils has no rename command: libnfs itself renames
    in_ns "$NS" python3 -c '
import ctypes, sys
nfs = ctypes.CDLL("libnfs.so.13")
nfs.nfs_init_context.restype = ctypes.c_void_p
ctx = ctypes.c_void_p(nfs.nfs_init_context())
ok = nfs.nfs_mount(ctx, b"127.0.0.1", sys.argv[1].encode()) == 0 and nfs.nfs_rename(ctx, b"/up.bin", b"/renamed.bin") == 0
nfs.nfs_destroy_context(ctx)
sys.exit(0 if ok else 1)' "$export"
    capture_stop
    stop "$server"
    stop "$portmapper"
    rm -rf "$export"
}

irc_chat() {  # two python3-irc clients through ngIRCd
    cat > "$WORK/ngircd-chat.conf" <<CONF
[Global]
  Name = irc.example.test
  Info = chat
  Listen = 127.0.0.1
  Ports = 6667
  PidFile = $WORK/ngircd-chat.pid
  MotdPhrase = hello
[Options]
  PAM = no
  Ident = no
  DNS = no
CONF
    start "$NS" ngircd -n -f "$WORK/ngircd-chat.conf"
    local server=$LAST
    wait_listen 6667
    record irc_chat "tcp port 6667"
    in_ns "$NS" /usr/bin/python3 "$HERE/irc_clients.py" 127.0.0.1 6667
    capture_stop
    stop "$server"
}

smpp_perl() {  # libnet-smpp-perl on both ends: Debian has no SMSC
    start "$NS" /usr/bin/perl "$HERE/smpp_peers.pl" server 2775
    local server=$LAST
    wait_listen 2775
    record smpp_perl "tcp port 2775"
    in_ns "$NS" /usr/bin/perl "$HERE/smpp_peers.pl" client 127.0.0.1 2775
    capture_stop
    stop "$server"
}

xmpp_prosody() {  # two python3-slixmpp clients through Prosody, without TLS
    mkdir -p "$WORK/prosody-chat" && chmod 777 "$WORK/prosody-chat"
    cat > "$WORK/prosody-chat.cfg.lua" <<CONF
run_as_root = true
daemonize = false
pidfile = "$WORK/prosody-chat.pid"
data_path = "$WORK/prosody-chat"
interfaces = { "127.0.0.1" }
c2s_ports = { 5222 }
s2s_ports = { }
modules_enabled = { "roster"; "saslauth"; "disco"; "ping"; "version" }
c2s_require_encryption = false
authentication = "internal_hashed"
log = { error = "*stderr" }
VirtualHost "example.test"
CONF
    for user in alice bob; do
        prosodyctl --config "$WORK/prosody-chat.cfg.lua" register "$user" example.test secret
    done
    start "$NS" prosody --config "$WORK/prosody-chat.cfg.lua" -F
    local server=$LAST
    wait_listen 5222
    record xmpp_prosody "tcp port 5222"
    in_ns "$NS" /usr/bin/python3 "$HERE/xmpp_clients.py" 127.0.0.1 5222
    capture_stop
    stop "$server"
}

amqp_pika() {  # python3-pika against RabbitMQ: declares, binds, publishes, get, consume, deletes
    mkdir -p "$WORK/rabbitmq-pika" && echo "[]." > "$WORK/rabbitmq-pika/plugins"
    start "$NS" env HOME="$WORK/rabbitmq-pika" RABBITMQ_NODENAME=pika@localhost RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
        RABBITMQ_NODE_PORT=5672 RABBITMQ_DIST_PORT=25672 RABBITMQ_MNESIA_BASE="$WORK/rabbitmq-pika/mnesia" \
        RABBITMQ_LOG_BASE="$WORK/rabbitmq-pika/log" RABBITMQ_ENABLED_PLUGINS_FILE="$WORK/rabbitmq-pika/plugins" \
        RABBITMQ_PID_FILE="$WORK/rabbitmq-pika/pid" /usr/lib/rabbitmq/bin/rabbitmq-server
    local server=$LAST
    wait_listen 5672 600
    record amqp_pika "tcp port 5672"
    in_ns "$NS" /usr/bin/python3 "$HERE/amqp_client.py" 127.0.0.1 5672
    capture_stop
    stop "$server"
    in_ns "$NS" epmd -kill > /dev/null  # the Erlang port mapper the broker started
}

# Debian has no Oracle peers: a scripted client and server (tns_peers.py) over real TCP.
tns_scripted() {
    record tns_scripted "tcp port 1521"
    in_ns "$NS" /usr/bin/python3 "$HERE/tns_peers.py" 127.0.0.1 1521
    capture_stop
}

# FreeTDS's tsql (package freetds-bin) against the scripted TDS 7.4 server of tds_server.py (Debian
# has no SQL Server): a login with a database, a batch of a SELECT with non-ASCII text in its rows
# and an UPDATE (two DONE tokens with counts), a query of a missing table (an ERROR token), then a
# login with a wrong password.
tds_freetds() {
    printf '[global]\n\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = off\n' > "$WORK/freetds.conf"
    start "$NS" /usr/bin/python3 "$HERE/tds_server.py" 127.0.0.1 1433 2
    local server=$LAST
    wait_listen 1433
    record tds_freetds "tcp port 1433"
    printf "SELECT id, name FROM items WHERE name <> N'café'; UPDATE items SET price = price + 1 WHERE id < 3\ngo\nSELECT * FROM missing_table\ngo\nexit\n" |
        in_ns "$NS" env LANG=C.UTF-8 FREETDSCONF="$WORK/freetds.conf" tsql -H 127.0.0.1 -p 1433 -U mf -P secret \
        -D shop > /dev/null 2>&1 || true
    in_ns "$NS" env LANG=C.UTF-8 FREETDSCONF="$WORK/freetds.conf" tsql -H 127.0.0.1 -p 1433 -U mf -P wrong \
        -D shop < /dev/null > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

# The same server with a certificate, tsql asking for encryption: the login goes inside TLS (its
# handshake carried in PRELOGIN packets), the batch after it in the clear.
tds_freetds_tls() {
    printf '[global]\n\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = request\n' > "$WORK/freetds-tls.conf"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/tds.key" -out "$WORK/tds.crt" -days 1 \
        -subj /CN=localhost 2> /dev/null
    start "$NS" /usr/bin/python3 "$HERE/tds_server.py" 127.0.0.1 1433 1 "$WORK/tds.crt" "$WORK/tds.key"
    local server=$LAST
    wait_listen 1433
    record tds_freetds_tls "tcp port 1433"
    printf "SELECT id, name FROM items\ngo\nexit\n" |
        in_ns "$NS" env LANG=C.UTF-8 FREETDSCONF="$WORK/freetds-tls.conf" tsql -H 127.0.0.1 -p 1433 -U mf \
        -P secret -D shop > /dev/null 2>&1 || true
    capture_stop
    stop "$server"
}

ALL=(ssh_sshd postgres_postgresql mysql_mariadb smtp_python mail_dovecot ftp_vsftpd ftp_transfers snmp_snmpd
     snmp_exchanges ldap_slapd ldap_exchanges radius_freeradius radius_exchanges smb_samba irc_ngircd rpc_rpcbind
     dhcp_dnsmasq modbus_pymodbus mount_mountd sip_kamailio jabber_prosody rtp_gstreamer
     diameter_freediameter amqp_rabbitmq nfs_ganesha irc_chat smpp_perl xmpp_prosody amqp_pika smtp_aiosmtpd
     smtp_starttls smtp_chunking pop3_mail imap_mail mail_starttls mysql_statements postgres_statements tns_scripted tds_freetds tds_freetds_tls sip_sipsak sip_call rtp_rtpbin)
for p in "${@:-${ALL[@]}}"; do
    echo "== $p"
    "$p"
done
