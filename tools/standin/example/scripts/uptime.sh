#!/bin/sh
# Example plugin: the host's uptime in seconds as one numeric record. The agent names the record
# after the plugin item's MetricName and sets its endpoint, time and frequency; the script gives
# the tags, the value and the metric type.
uptime=$(cut -d ' ' -f 1 /proc/uptime)
printf '[{"Tags": "source=example", "Value": %s, "MetricType": "gauge"}]\n' "$uptime"
