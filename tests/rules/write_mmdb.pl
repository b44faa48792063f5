#!/usr/bin/perl
# Writes the MaxMind DB fixtures of the rules tests into the given directory:
# country.mmdb (country -> iso_code maps), sing.mmdb ("sing-geoip": bare
# string records) and asn.mmdb (autonomous_system_number maps). All three are
# IPv6 databases with the IPv4 subtree aliased from ::ffff:0:0/96, 2001::/32
# and 2002::/16.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $dir = shift or die "usage: write_mmdb.pl DIR\n";

sub write_db {
    my ($path, $type, $root_type, $types, $records) = @_;
    my %args = (
        ip_version               => 6,
        record_size              => 24,
        database_type            => $type,
        languages                => ['en'],
        description              => { en => 'quarn test fixture' },
        alias_ipv6_to_ipv4       => 1,
        remove_reserved_networks => 0,
        map_key_type_callback    => sub { $types->{ $_[0] } },
    );
    $args{root_data_type} = $root_type if $root_type;
    my $tree = MaxMind::DB::Writer::Tree->new(%args);
    for my $r (@$records) {
        $tree->insert_network($r->[0], $r->[1]);
    }
    open my $fh, '>:raw', $path or die "cannot write $path: $!\n";
    $tree->write_tree($fh);
    close $fh or die "cannot close $path: $!\n";
}

my %country_types = (country => 'map', iso_code => 'utf8_string', names => 'map', en => 'utf8_string');
write_db("$dir/country.mmdb", 'GeoIP2-Country', undef, \%country_types, [
    ['1.0.0.0/24',      { country => { iso_code => 'CN', names => { en => 'China' } } }],
    ['1.0.1.0/24',      { country => { iso_code => 'cn', names => { en => 'China (second record)' } } }],
    ['8.8.8.0/24',      { country => { iso_code => 'US' } }],
    ['81.0.0.0/8',      { country => { iso_code => 'DE' } }],
    ['9.9.9.0/24',      { names => { en => 'no country' } }],
    ['2400:da00::/32',  { country => { iso_code => 'CN' } }],
    ['2404:6800::/32',  { country => { iso_code => 'US' } }],
]);

write_db("$dir/sing.mmdb", 'sing-geoip', 'utf8_string', {}, [
    ['1.0.0.0/24',     'cn'],
    ['1.0.1.0/24',     'cn'],
    ['8.8.8.0/24',     'us'],
    ['2400:da00::/32', 'cn'],
]);

my %asn_types = (autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string');
write_db("$dir/asn.mmdb", 'GeoLite2-ASN', undef, \%asn_types, [
    ['8.8.8.0/24',     { autonomous_system_number => 15169, autonomous_system_organization => 'G' }],
    ['2404:6800::/32', { autonomous_system_number => 15169, autonomous_system_organization => 'G' }],
    ['1.0.0.0/24',     { autonomous_system_number => 13335, autonomous_system_organization => 'C' }],
    ['1.1.1.0/24',     { autonomous_system_number => 13335, autonomous_system_organization => 'C' }],
    ['9.9.9.0/24',     { autonomous_system_organization => 'no number' }],
]);
