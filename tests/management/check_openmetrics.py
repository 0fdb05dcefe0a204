# Parses an OpenMetrics text file with prometheus_client's OpenMetrics parser (which rejects
# anything the format does not allow) and prints the families as JSON:
#   [{"name", "type", "help", "samples": [{"labels", "value"}]}, ...]
import json
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as source:
    text = source.read()
families = [
    {
        "name": family.name,
        "type": family.type,
        "help": family.documentation,
        "samples": [{"labels": sample.labels, "value": sample.value} for sample in family.samples],
    }
    for family in text_string_to_metric_families(text)
]
print(json.dumps(families))
