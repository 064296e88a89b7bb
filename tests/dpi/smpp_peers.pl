#!/usr/bin/perl
# An SMPP 3.4 exchange between two libnet-smpp-perl peers: the server answers every request;
# the client binds as a transceiver, submits two messages (the second in UCS-2), queries the
# first, sends an enquire_link and unbinds.
# Usage: smpp_peers.pl server PORT | client HOST PORT
use strict;
use warnings;
use Encode qw(encode);
use Net::SMPP;

my $mode = shift;
if ($mode eq 'server') {
    my $port = shift;
    my $listener = Net::SMPP->new_listen('127.0.0.1', port => $port, smpp_version => 0x34)
        or die "listen: $!";
    my $peer = $listener->accept or die "accept: $!";
    my $next = 1;
    while (my $pdu = $peer->read_pdu()) {
        my $cmd = $pdu->{cmd};
        my $seq = $pdu->{seq};
        if ($cmd == Net::SMPP::CMD_bind_transceiver) {
            $peer->bind_transceiver_resp(seq => $seq, system_id => 'smsc');
        } elsif ($cmd == Net::SMPP::CMD_submit_sm) {
            $peer->submit_sm_resp(seq => $seq, message_id => sprintf('msg%03d', $next++));
        } elsif ($cmd == Net::SMPP::CMD_query_sm) {
            $peer->query_sm_resp(seq => $seq, message_id => $pdu->{message_id}, final_date => '',
                message_state => 2, error_code => 0);
        } elsif ($cmd == Net::SMPP::CMD_enquire_link) {
            $peer->enquire_link_resp(seq => $seq);
        } elsif ($cmd == Net::SMPP::CMD_unbind) {
            $peer->unbind_resp(seq => $seq);
            last;
        }
    }
    exit 0;
}

my ($host, $port) = @ARGV;
my $smpp = Net::SMPP->new_transceiver($host, port => $port, system_id => 'esme', password => 'secret',
    smpp_version => 0x34) or die "bind: $!";
my $first = $smpp->submit_sm(source_addr => '4712345', destination_addr => '4798765',
    short_message => 'Hello from the ESME') or die "submit";
$smpp->submit_sm(source_addr => '4712345', destination_addr => '4755555', data_coding => 8,
    short_message => encode('UTF-16BE', "\x{41f}\x{440}\x{438}\x{432}\x{435}\x{442}, \x{43c}\x{438}\x{440} \x{2713}"))
    or die "submit ucs2";
$smpp->query_sm(message_id => $first->{message_id}, source_addr => '4712345') or die "query";
$smpp->enquire_link() or die "enquire_link";
$smpp->unbind() or die "unbind";
