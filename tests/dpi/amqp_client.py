#!/usr/bin/python3
# A python3-pika client against RabbitMQ: an exchange and a queue declared and bound, three
# publishes with properties, one basic.get, a consumer for the rest, acks, then the deletes.
# Usage: amqp_client.py HOST PORT
import sys

import pika

host, port = sys.argv[1], int(sys.argv[2])
params = pika.ConnectionParameters(host, port, credentials=pika.PlainCredentials("guest", "guest"), heartbeat=0)
conn = pika.BlockingConnection(params)
ch = conn.channel()
ch.exchange_declare("orders", exchange_type="direct")
ch.queue_declare("billing")
ch.queue_bind("billing", "orders", routing_key="invoice")
for i in range(3):
    props = pika.BasicProperties(content_type="text/plain", correlation_id="c%d" % i, type="invoice", delivery_mode=2)
    ch.basic_publish("orders", "invoice", ("invoice %d" % i).encode(), props)
method, _, _ = ch.basic_get("billing")
ch.basic_ack(method.delivery_tag)
got = []


def on_message(channel, method, properties, body):
    channel.basic_ack(method.delivery_tag)
    got.append(body)


tag = ch.basic_consume("billing", on_message)
while len(got) < 2:
    conn.process_data_events(time_limit=1)
ch.basic_cancel(tag)
ch.queue_delete("billing")
ch.exchange_delete("orders")
ch.close()
conn.close()
