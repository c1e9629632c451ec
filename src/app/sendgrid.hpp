#pragma once
// Delivery of a message through the SendGrid mail API.
